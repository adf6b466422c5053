// MQTT bridge benchmark: one line change reaching N TCP clients of WW_server and M MQTT
// subscribers of a mosquitto on loopback, with the bridge and without it; then how long the
// bridge takes to put everything back on a broker that was killed and started again.
//
// Usage: mqtt --server PATH [--clients N] [--subscribers M]     (10,000 and 1,000)
//
// Figures:
//   TCP fan-out      after the change, first to last TCP client receiving "Lines open"; without
//                    the bridge, with it and one subscriber, and with it and M subscribers
//   server CPU       the server's CPU time from the change to the last TCP client receiving it
//   poll to MQTT     first TCP client to first subscriber receiving "open"; the first TCP
//                    client hears of the change within microseconds of the poll, and the bridge
//                    publishes before the clients are sent the change
//   MQTT fan-out     first to last subscriber receiving "open"
//   reconnect        broker killed and started again: from its listening to a new subscriber
//                    reading the retained "online", and the same for a second restart

#include "ServerProcess.h"

#include <pwd.h>
#include <sys/epoll.h>

using namespace bench;

namespace {

const std::string topic = "bench/ww";

std::string remainingLength(size_t length)
{
    std::string bytes;
    do {
        char byte = char(length % 128);
        length /= 128;
        if (length > 0)
            byte = char(byte | 0x80);
        bytes += byte;
    } while (length > 0);
    return bytes;
}

std::string field(const std::string& text)
{
    return std::string { char(text.size() >> 8), char(text.size() & 0xFF) } + text;
}

// MQTT 3.1.1 CONNECT (clean session, keepalive 600 s) and SUBSCRIBE at QoS 0, in one write.
std::string subscribeBytes(const std::string& clientId, const std::string& filter)
{
    const std::string connect = field("MQTT") + "\x04\x02" + std::string("\x02\x58", 2) + field(clientId);
    const std::string subscribe = std::string("\x00\x01", 2) + field(filter) + '\0';
    return "\x10" + remainingLength(connect.size()) + connect + "\x82" + remainingLength(subscribe.size()) + subscribe;
}

int subscriber(int port, const std::string& clientId, const std::string& filter)
{
    const int fd = connectLoopback(port, true);
    if (fd < 0)
        return -1;
    const std::string bytes = subscribeBytes(clientId, filter);
    if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != ssize_t(bytes.size())) {
        close(fd);
        return -1;
    }
    return fd;
}

struct Broker : Server
{
    void start()
    {
        name = "mosquitto";
        if (folder.empty()) {
            folder = makeFolder("ww-bench-broker");
            port = freeLoopbackPort();
        }
        const passwd* user = getpwuid(geteuid());
        writeFileAtomically(folder / "mosquitto.conf",
            "listener " + std::to_string(port) + " 127.0.0.1\npersistence false\nlog_dest none\nallow_anonymous true\n"
                + (user ? std::string("user ") + user->pw_name + "\n" : std::string()));
        startProcess(*this, { "/usr/sbin/mosquitto", "-c", (folder / "mosquitto.conf").string() }, {});
        const double deadline = now() + 10;
        while (now() < deadline) {
            const int fd = connectLoopback(port, true);
            if (fd >= 0) {
                close(fd);
                return;
            }
            sleepFor(0.001);
        }
        fail("mosquitto did not listen; its log:\n" + logTail());
    }
};

// Reads what is waiting; true once the text has arrived on the descriptor.
bool received(int fd, std::string& buffer, std::string_view text)
{
    char chunk[4096];
    ssize_t n;
    while ((n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0)
        buffer.append(chunk, size_t(n));
    return buffer.find(text) != std::string::npos;
}

struct Peer
{
    int fd;
    std::string buffer;
    double at = 0;
};

// Waits until every peer has received the text; the time each did, or fails.
void waitForAll(int epoll, std::vector<Peer>& peers, std::string_view text, double timeout)
{
    size_t pending = 0;
    for (Peer& peer : peers) {
        peer.buffer.clear();
        peer.at = 0;
        ++pending;
    }
    const double deadline = now() + timeout;
    epoll_event events[512];
    while (pending > 0 && now() < deadline) {
        const int count = epoll_wait(epoll, events, 512, 100);
        const double t = now();
        for (int i = 0; i < count; ++i) {
            Peer& peer = peers[events[i].data.u32];
            if (peer.at == 0 && received(peer.fd, peer.buffer, text)) {
                peer.at = t;
                --pending;
            }
        }
    }
    if (pending > 0)
        fail(std::to_string(pending) + " of " + std::to_string(peers.size()) + " peers never received \""
            + std::string(text) + "\"");
}

std::pair<double, double> span(const std::vector<Peer>& peers, size_t from, size_t to)
{
    double first = 1e300, last = 0;
    for (size_t i = from; i < to; ++i) {
        first = std::min(first, peers[i].at);
        last = std::max(last, peers[i].at);
    }
    return { first, last };
}

void startServer(Server& server, const std::string& binary, int brokerPort)
{
    startWwServer(server, binary,
        brokerPort > 0 ? "\"MqttBroker\"=\"127.0.0.1:" + std::to_string(brokerPort) + "\"\n\"MqttTopic\"=\"" + topic + "\"\n"
                       : std::string());
    waitUntilListening(server);
}

void fanout(const std::string& binary, Broker* broker, int clients, int subscribers)
{
    Server server;
    startServer(server, binary, broker ? broker->port : 0);
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    std::vector<Peer> peers;
    for (int i = 0; i < clients; ++i) {
        const int fd = connectLoopback(server.port, true);
        if (fd < 0)
            fail(errnoText("connect to WW_server"));
        peers.push_back({ fd, {} });
    }
    const int mqttCount = broker ? subscribers : 0;
    for (int i = 0; i < mqttCount; ++i) {
        const int fd = subscriber(broker->port, "bench-" + std::to_string(i), topic + "/line");
        if (fd < 0)
            fail(errnoText("connect to mosquitto"));
        peers.push_back({ fd, {} });
    }
    for (size_t i = 0; i < peers.size(); ++i) {
        epoll_event event { EPOLLIN, {} };
        event.data.u32 = uint32_t(i);
        epoll_ctl(epoll, EPOLL_CTL_ADD, peers[i].fd, &event);
    }
    // The TCP greeting, and the first poll's "closed" retained at the broker.
    waitForAll(epoll, peers, "closed", 30);
    sleepFor(1.5);
    for (Peer& peer : peers)
        received(peer.fd, peer.buffer, "");

    const double cpuBefore = cpuSeconds(server.pid);
    server.flipToOpen();
    waitForAll(epoll, peers, "open", 30);
    const double cpu = cpuSeconds(server.pid) - cpuBefore;
    const auto [tcpFirst, tcpLast] = span(peers, 0, size_t(clients));
    std::printf("%s bridge: %d TCP clients, fan-out %.2f ms, server CPU %.1f ms", broker ? "with" : "without",
        clients, (tcpLast - tcpFirst) * 1e3, cpu * 1e3);
    if (mqttCount > 0) {
        const auto [mqttFirst, mqttLast] = span(peers, size_t(clients), peers.size());
        std::printf("; poll to MQTT %.2f ms; %d subscribers, fan-out %.2f ms", (mqttFirst - tcpFirst) * 1e3,
            mqttCount, (mqttLast - mqttFirst) * 1e3);
    }
    std::printf("; server %s\n", server.stop().c_str());
    for (const Peer& peer : peers)
        close(peer.fd);
    close(epoll);
}

// From a new broker's listening to a new subscriber reading the retained "online".
double reconnect(Broker& broker)
{
    kill(broker.pid, SIGKILL);
    waitpid(broker.pid, nullptr, 0);
    broker.pid = -1;
    broker.start();
    const double listening = now();
    while (now() < listening + 120) {
        const int fd = subscriber(broker.port, "bench-reconnect", topic + "/availability");
        std::string buffer;
        const double until = now() + 0.05;
        bool online = false;
        while (fd >= 0 && !online && now() < until) {
            online = received(fd, buffer, "online");
            sleepFor(0.001);
        }
        if (fd >= 0)
            close(fd);
        if (online)
            return now() - listening;
    }
    fail("the bridge did not come back within 120 s");
}

} // namespace

int main(int argc, char** argv)
{
    std::string binary;
    int clients = 10000, subscribers = 1000;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--server")
            binary = argv[i + 1];
        else if (option == "--clients")
            clients = std::atoi(argv[i + 1]);
        else if (option == "--subscribers")
            subscribers = std::atoi(argv[i + 1]);
    }
    if (binary.empty()) {
        std::fprintf(stderr, "usage: mqtt --server PATH [--clients N] [--subscribers M]\n");
        return 2;
    }
    rlimit limit {};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    try {
        Broker broker;
        broker.start();
        for (int round = 0; round < 3; ++round) {
            fanout(binary, nullptr, clients, 0);
            fanout(binary, &broker, clients, 1);
            fanout(binary, &broker, clients, subscribers);
        }
        Server server;
        startServer(server, binary, broker.port);
        sleepFor(1.5);
        for (int round = 0; round < 3; ++round) {
            std::printf("reconnect after a broker restart: %.0f ms\n", reconnect(broker) * 1e3);
            // Long enough connected for the next loss to start the backoff at 1 s again.
            sleepFor(11);
        }
        std::printf("server %s\n", server.stop().c_str());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
