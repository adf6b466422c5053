// Fan-out benchmark: N clients on loopback against WW_server and against the reference server,
// side by side. See bench/run.sh for the usual invocation.
//
// Usage: fanout --server PATH --reference PATH [--clients N] [--in-flight K] [--sources S]
//
// The clients connect from 127.0.0.1, or from S source addresses 127.0.0.1 and up.
//
// Figures, for each server:
//   connect burst   time until all N clients hold their first message, at most K connects
//                   in flight (a connect stays in flight until its greeting has arrived)
//   fan-out spread  after one line change, first to last client receiving "Lines open"
//   broadcast CPU   server CPU from just before the change to the last client receiving it
//   RSS/connection  (VmRSS with N idle clients - VmRSS before) / N
//   garbage CPU     server CPU over 10 s while one more client sends up to 100 MB it never reads
//
// With the figures: when the clients received the change (percentiles), and what the machine's
// network stack lost meanwhile (segments sent again, retransmission timeouts, tail loss probes,
// packets dropped by the per-CPU input queues that loopback traffic passes through).

#include "ServerProcess.h"

#include <sys/epoll.h>
#include <sys/resource.h>

using namespace bench;

namespace {

// WW_server polls once a second; waiting a little longer than that lets its first poll's
// broadcast pass before anything is measured.
constexpr double settleSeconds = 1.5;
constexpr double stallSeconds = 10.0;
constexpr double fanoutTimeoutSeconds = 10.0;
constexpr double garbageSeconds = 10.0;
constexpr size_t garbageLimit = 100u * 1000 * 1000;

// --- What the network stack lost ---------------------------------------------------------

// One counter of /proc/net/snmp or /proc/net/netstat, where each group is a line of names
// followed by a line of values.
long long protocolCounter(const char* file, const std::string& group, const std::string& name)
{
    std::istringstream lines(readFile(file));
    std::string names, values;
    while (std::getline(lines, names) && std::getline(lines, values)) {
        if (!names.starts_with(group + ":"))
            continue;
        std::istringstream n(names), v(values);
        std::string key, value;
        while (n >> key && v >> value)
            if (key == name)
                return std::stoll(value);
    }
    return 0;
}

struct NetCounters
{
    long long retransmitted = 0, timeouts = 0, lossProbes = 0, queueDrops = 0;

    static NetCounters read()
    {
        NetCounters counters;
        counters.retransmitted = protocolCounter("/proc/net/snmp", "Tcp", "RetransSegs");
        counters.timeouts = protocolCounter("/proc/net/netstat", "TcpExt", "TCPTimeouts");
        counters.lossProbes = protocolCounter("/proc/net/netstat", "TcpExt", "TCPLossProbes");
        // Second column of each CPU's line, in hexadecimal.
        std::istringstream cpus(readFile("/proc/net/softnet_stat"));
        std::string processed, dropped, rest;
        while (cpus >> processed >> dropped && std::getline(cpus, rest))
            counters.queueDrops += std::stoll(dropped, nullptr, 16);
        return counters;
    }

    NetCounters operator-(const NetCounters& before) const
    {
        return { retransmitted - before.retransmitted, timeouts - before.timeouts,
            lossProbes - before.lossProbes, queueDrops - before.queueDrops };
    }
};

// --- The clients ----------------------------------------------------------------------------

struct Client
{
    int fd = -1;
    int greetingLength = 0;
    char greeting[12] {};
    bool greeted = false;
    double greetedAt = 0;
    bool lost = false;
    bool opened = false;
    double openedAt = 0;
    size_t bytesBeforeChange = 0; // after the greeting, before the line change: should stay 0
    size_t bytesAfterChange = 0; // should be exactly "Lines open"
    std::string tail; // the last few bytes, to find a message split across reads
};

enum class Phase { Burst, Idle, Change };

struct Results
{
    double burst = 0, burstCpu = 0, firstTenth = 0, lastTenth = 0, spread = 0, firstDelay = 0,
           broadcastCpu = 0, broadcastStatCpu = 0;
    double idleCpu = 0, rssPerClient = 0, garbageCpu = 0, garbageRssGrowth = 0;
    std::vector<double> arrivals; // after the first client received the change, sorted
    NetCounters fanoutLosses;
    size_t garbageTaken = 0;
    int failedConnects = 0, wrongGreetings = 0, lost = 0, missed = 0, duplicates = 0, chattyBefore = 0;
    std::vector<std::string> socketsLeft; // still open 10 s after the clients left, and not before they came
    std::map<std::string, int> connectErrors;
    std::string exit;
};

class Clients
{
public:
    Clients(int port, int count, std::vector<in_addr> sources)
        : port_(port)
        , sources_(std::move(sources))
        , clients_(count)
        , epoll_(epoll_create1(EPOLL_CLOEXEC))
    {
        if (epoll_ < 0)
            fail(errnoText("epoll_create1"));
    }

    ~Clients()
    {
        closeAll();
        close(epoll_);
    }

    Phase phase = Phase::Burst;

    // Opens every client, at most inFlight waiting for their greeting at a time.
    void connectAll(int inFlight, Results& results)
    {
        const int count = static_cast<int>(clients_.size());
        int next = 0, waiting = 0, done = 0;
        double lastProgress = now();
        while (done < count) {
            while (waiting < inFlight && next < count) {
                if (open(next, results))
                    ++waiting;
                else
                    ++done;
                ++next;
            }
            const int finished = poll(0.2, results);
            waiting -= finished;
            done += finished;
            if (finished > 0)
                lastProgress = now();
            else if (now() - lastProgress > stallSeconds)
                fail("connect burst stalled: " + std::to_string(greeted()) + " of " + std::to_string(count)
                    + " clients greeted, " + std::to_string(waiting) + " waiting for their greeting for "
                    + std::to_string(static_cast<int>(stallSeconds)) + " s");
        }
    }

    // Handles events for up to the given time; returns how many clients ended waiting for a greeting.
    int poll(double seconds, Results& results)
    {
        epoll_event events[1024];
        const int count = epoll_wait(epoll_, events, 1024, static_cast<int>(seconds * 1000));
        if (count < 0 && errno != EINTR)
            fail(errnoText("epoll_wait"));
        int finished = 0;
        for (int i = 0; i < count; ++i) {
            Client& client = clients_[events[i].data.u32];
            const bool wasWaiting = !client.greeted && !client.lost;
            if (events[i].events & EPOLLIN)
                receive(client);
            if ((events[i].events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) && !client.lost) {
                // Data may come together with the close, so read first, then drop the client.
                if (!client.greeted) {
                    int error = 0;
                    socklen_t length = sizeof error;
                    getsockopt(client.fd, SOL_SOCKET, SO_ERROR, &error, &length);
                    ++results.failedConnects;
                    ++results.connectErrors[error ? std::strerror(error) : "closed before greeting"];
                } else {
                    ++results.lost;
                }
                client.lost = true;
                epoll_ctl(epoll_, EPOLL_CTL_DEL, client.fd, nullptr);
            }
            if (wasWaiting && (client.greeted || client.lost))
                ++finished;
        }
        return finished;
    }

    int greeted() const
    {
        return static_cast<int>(
            std::count_if(clients_.begin(), clients_.end(), [](const Client& c) { return c.greeted; }));
    }

    int alive() const
    {
        return static_cast<int>(std::count_if(
            clients_.begin(), clients_.end(), [](const Client& c) { return c.greeted && !c.lost; }));
    }

    int opened() const
    {
        return static_cast<int>(std::count_if(
            clients_.begin(), clients_.end(), [](const Client& c) { return c.opened && !c.lost; }));
    }

    const std::vector<Client>& all() const { return clients_; }

    double lastGreetingAt = 0;

    void closeAll()
    {
        for (Client& client : clients_)
            if (client.fd >= 0) {
                close(client.fd);
                client.fd = -1;
            }
    }

private:
    bool open(int index, Results& results)
    {
        Client& client = clients_[index];
        client.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (client.fd < 0)
            fail(errnoText("socket for a client"));
        if (sources_.size() > 1) {
            // The port is chosen at connect time, per source address, so each address gets its
            // own ephemeral range.
            const int one = 1;
            setsockopt(client.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
            sockaddr_in source {};
            source.sin_family = AF_INET;
            source.sin_addr = sources_[index % sources_.size()];
            if (bind(client.fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0)
                fail(errnoText("binding a client to its source address"));
        }
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(client.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            && errno != EINPROGRESS) {
            ++results.failedConnects;
            ++results.connectErrors[std::strerror(errno)];
            client.lost = true;
            return false;
        }
        epoll_event event {};
        event.events = EPOLLIN | EPOLLRDHUP;
        event.data.u32 = static_cast<uint32_t>(index);
        if (epoll_ctl(epoll_, EPOLL_CTL_ADD, client.fd, &event) != 0)
            fail(errnoText("epoll_ctl for a client"));
        return true;
    }

    void receive(Client& client)
    {
        char buffer[4096];
        const ssize_t n = recv(client.fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return;
        const double at = now();
        std::string_view data(buffer, n);
        if (!client.greeted) {
            const size_t take = std::min<size_t>(data.size(), sizeof client.greeting - client.greetingLength);
            std::memcpy(client.greeting + client.greetingLength, data.data(), take);
            client.greetingLength += static_cast<int>(take);
            data.remove_prefix(take);
            if (client.greetingLength == sizeof client.greeting) {
                client.greeted = true;
                client.greetedAt = at;
                lastGreetingAt = at;
            }
        }
        if (data.empty())
            return;
        if (phase != Phase::Change) {
            client.bytesBeforeChange += data.size();
            return;
        }
        client.bytesAfterChange += data.size();
        if (!client.opened) {
            client.tail.append(data);
            if (client.tail.find(openText) != std::string::npos) {
                client.opened = true;
                client.openedAt = at;
            } else if (client.tail.size() > openText.size()) {
                client.tail.erase(0, client.tail.size() - openText.size());
            }
        }
    }

    int port_;
    std::vector<in_addr> sources_;
    std::vector<Client> clients_;
    int epoll_;
};

// One more client that sends garbage without blocking, for as long as the time allows. It never
// reads its greeting, so its close is a reset (RST), the way a crashed client leaves.
void sendGarbage(int port, Results& results)
{
    const int fd = connectLoopback(port, true);
    if (fd < 0)
        fail(errnoText("connecting the garbage sender"));
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    const int epollFd = epoll_create1(EPOLL_CLOEXEC);
    epoll_event event {};
    event.events = EPOLLOUT;
    epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event);
    std::vector<char> chunk(64 * 1024);
    for (size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = static_cast<char>(i * 131 + 7);
    const double deadline = now() + garbageSeconds;
    size_t taken = 0;
    while (taken < garbageLimit && now() < deadline) {
        const ssize_t n = send(
            fd, chunk.data(), std::min(chunk.size(), garbageLimit - taken), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            taken += n;
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            epoll_event ready;
            epoll_wait(epollFd, &ready, 1, std::max(1, static_cast<int>((deadline - now()) * 1000)));
        } else {
            fail(errnoText("garbage sender"));
        }
    }
    // The figure is the CPU over the whole window, also when the server took everything early.
    if (now() < deadline)
        sleepFor(deadline - now());
    results.garbageTaken = taken;
    close(epollFd);
    close(fd);
}

Results measure(Server& server, int count, int inFlight, const std::vector<in_addr>& sources)
{
    Results results;
    waitUntilListening(server);
    sleepFor(settleSeconds);
    const long rssBefore = rssKilobytes(server.pid);
    const std::map<int, std::string> socketsBefore = openSockets(server.pid);

    Clients clients(server.port, count, sources);
    const double burstCpuBefore = cpuSeconds(server.pid);
    const double burstStart = now();
    clients.connectAll(inFlight, results);
    results.burst = clients.lastGreetingAt - burstStart;
    results.burstCpu = cpuSeconds(server.pid) - burstCpuBefore;
    // A server whose cost per accept grows with the connections it holds shows it here.
    std::vector<double> greetings;
    for (const Client& client : clients.all())
        if (client.greeted)
            greetings.push_back(client.greetedAt);
    std::sort(greetings.begin(), greetings.end());
    const size_t tenth = greetings.size() / 10;
    if (tenth > 0) {
        results.firstTenth = greetings[tenth - 1] - burstStart;
        results.lastTenth = greetings.back() - greetings[greetings.size() - tenth - 1];
    }
    for (const Client& client : clients.all())
        if (client.greeted && std::string_view(client.greeting, sizeof client.greeting) != closedText)
            ++results.wrongGreetings;

    // Let the server's side of the burst finish before its memory is read.
    clients.phase = Phase::Idle;
    for (double end = now() + 0.5; now() < end;)
        clients.poll(0.05, results);
    results.rssPerClient = (rssKilobytes(server.pid) - rssBefore) * 1024.0 / std::max(1, clients.alive());

    clients.phase = Phase::Change;
    const double cpuBefore = cpuSeconds(server.pid);
    const double statBefore = statCpuSeconds(server.pid);
    const NetCounters netBefore = NetCounters::read();
    const double changedAt = now();
    server.flipToOpen();
    while (clients.opened() < clients.alive() && now() - changedAt < fanoutTimeoutSeconds)
        clients.poll(0.05, results);
    results.fanoutLosses = NetCounters::read() - netBefore;
    const double cpuAfter = cpuSeconds(server.pid);
    results.broadcastCpu = cpuAfter - cpuBefore;
    results.broadcastStatCpu = statCpuSeconds(server.pid) - statBefore;

    double first = 0, last = 0;
    for (const Client& client : clients.all())
        if (client.opened) {
            first = first == 0 ? client.openedAt : std::min(first, client.openedAt);
            last = std::max(last, client.openedAt);
        }
    results.spread = last - first;
    for (const Client& client : clients.all())
        if (client.opened)
            results.arrivals.push_back(client.openedAt - first);
    std::sort(results.arrivals.begin(), results.arrivals.end());
    results.firstDelay = first - changedAt;

    // One more poll interval: nothing more should arrive, and idle with N clients should cost little.
    for (double end = now() + settleSeconds; now() < end;)
        clients.poll(0.05, results);
    results.idleCpu = cpuSeconds(server.pid) - cpuAfter;
    for (const Client& client : clients.all()) {
        if (client.lost || !client.greeted)
            continue;
        if (!client.opened)
            ++results.missed;
        else if (client.bytesAfterChange != openText.size())
            ++results.duplicates;
        if (client.bytesBeforeChange)
            ++results.chattyBefore;
    }

    const double garbageCpuBefore = cpuSeconds(server.pid);
    const long garbageRssBefore = rssKilobytes(server.pid);
    sendGarbage(server.port, results);
    results.garbageCpu = cpuSeconds(server.pid) - garbageCpuBefore;
    results.garbageRssGrowth = (rssKilobytes(server.pid) - garbageRssBefore) / 1024.0;
    if (!server.running())
        fail(server.name + " ended during the garbage test; its log:\n" + server.logTail());

    // Every connection the server held must be given back once the clients are gone.
    clients.closeAll();
    const double deadline = now() + 10;
    std::map<int, std::string> sockets = openSockets(server.pid);
    while (sockets.size() > socketsBefore.size() && now() < deadline) {
        sleepFor(0.05);
        sockets = openSockets(server.pid);
    }
    for (const auto& [fd, target] : sockets)
        if (!socketsBefore.contains(fd) || socketsBefore.at(fd) != target)
            results.socketsLeft.push_back("descriptor " + std::to_string(fd) + ", " + target);
    results.exit = server.stop();
    return results;
}

// --- Report ---------------------------------------------------------------------------------

std::string ratio(double ours, double reference)
{
    if (reference <= 0)
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", ours / reference);
    return text;
}

void row(const char* label, const char* unit, double ours, double reference, double scale, int decimals)
{
    std::printf("| %-34s | %12.*f | %12.*f | %7s |\n", (std::string(label) + " (" + unit + ")").c_str(),
        decimals, ours * scale, decimals, reference * scale, ratio(ours, reference).c_str());
}

void details(const std::string& name, const Results& r, int count)
{
    std::printf("%s: %d of %d greeted", name.c_str(), count - r.failedConnects, count);
    for (const auto& [error, times] : r.connectErrors)
        std::printf(" (%d failed: %s)", times, error.c_str());
    std::printf(
        "; wrong greetings %d; lost later %d; missed the change %d; not exactly one \"Lines open\" %d;"
        " unasked bytes before the change %d\n",
        r.wrongGreetings, r.lost, r.missed, r.duplicates, r.chattyBefore);
    std::printf("%s: connect burst CPU %.1f ms; first tenth of the clients greeted in %.1f ms, last tenth in "
                "%.1f ms\n",
        name.c_str(), r.burstCpu * 1e3, r.firstTenth * 1e3, r.lastTenth * 1e3);
    std::printf("%s: change to first client %.1f ms; broadcast CPU by /proc/stat ticks %.0f ms;"
                " CPU over %.1f s idle after it %.1f ms; RSS growth during garbage %.1f MB;"
                " sockets still open after all clients left %zu; end on SIGTERM: %s\n",
        name.c_str(), r.firstDelay * 1e3, r.broadcastStatCpu * 1e3, settleSeconds, r.idleCpu * 1e3,
        r.garbageRssGrowth, r.socketsLeft.size(), r.exit.c_str());
    const auto at = [&](double p) {
        return r.arrivals.empty() ? 0.0
                                  : r.arrivals[std::min(r.arrivals.size() - 1, size_t(p * r.arrivals.size()))] * 1e3;
    };
    std::printf("%s: change received after the first client's by p50 %.2f ms, p99 %.2f ms, p99.9 %.2f ms, last %.2f ms; during the"
                " fan-out the machine sent %lld segments again (%lld timeouts, %lld loss probes) and its input"
                " queues dropped %lld packets\n",
        name.c_str(), at(0.5), at(0.99), at(0.999), at(1.0), r.fanoutLosses.retransmitted, r.fanoutLosses.timeouts,
        r.fanoutLosses.lossProbes, r.fanoutLosses.queueDrops);
    for (size_t i = 0; i < r.socketsLeft.size() && i < 5; ++i)
        std::printf("%s:   still open: %s\n", name.c_str(), r.socketsLeft[i].c_str());
}

} // namespace

int main(int argc, char** argv)
{
    std::string wwBinary, referenceBinary;
    int count = 1000, inFlight = 64, sources = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view option = argv[i];
        if (option == "--server")
            wwBinary = argv[i + 1];
        else if (option == "--reference")
            referenceBinary = argv[i + 1];
        else if (option == "--clients")
            count = std::atoi(argv[i + 1]);
        else if (option == "--in-flight")
            inFlight = std::atoi(argv[i + 1]);
        else if (option == "--sources")
            sources = std::atoi(argv[i + 1]);
    }
    if (wwBinary.empty() || referenceBinary.empty() || count < 1 || inFlight < 1) {
        std::fprintf(stderr,
            "usage: fanout --server WW_server --reference reference_server [--clients N] [--in-flight K]"
            " [--sources S]\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);

    // The driver holds N client sockets and the server N accepted ones, each beside a few of its
    // own (the server keeps 64 for itself); the server inherits this limit.
    const rlim_t wanted = static_cast<rlim_t>(count) + 512, needed = static_cast<rlim_t>(count) + 128;
    rlimit limit {};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < wanted) {
        rlimit raised { wanted, std::max(limit.rlim_max, wanted) };
        if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
            raised = { limit.rlim_max, limit.rlim_max };
            if (limit.rlim_max < needed || setrlimit(RLIMIT_NOFILE, &raised) != 0) {
                std::fprintf(stderr, "fanout: cannot raise the descriptor limit to %lu: %s\n",
                    static_cast<unsigned long>(needed), std::strerror(errno));
                return 1;
            }
        }
    }

    std::vector<fs::path> folders;
    try {
        const std::vector<in_addr> addresses = sourceAddresses(count, sources);
        Server ww, reference;
        startWwServer(ww, wwBinary);
        folders.push_back(ww.folder);
        const Results ours = measure(ww, count, inFlight, addresses);
        startReferenceServer(reference, referenceBinary);
        folders.push_back(reference.folder);
        const Results theirs = measure(reference, count, inFlight, addresses);

        std::printf("\nN = %d clients, at most %d connects in flight\n\n", count, inFlight);
        std::printf("| %-34s | %12s | %12s | %7s |\n", "figure", "WW_server", "reference", "ratio");
        std::printf("|%s|%s|%s|%s|\n", std::string(36, '-').c_str(), std::string(14, '-').c_str(),
            std::string(14, '-').c_str(), std::string(9, '-').c_str());
        row("connect burst", "ms", ours.burst, theirs.burst, 1e3, 1);
        row("fan-out spread, first to last", "ms", ours.spread, theirs.spread, 1e3, 2);
        row("broadcast CPU", "ms", ours.broadcastCpu, theirs.broadcastCpu, 1e3, 2);
        row("RSS per idle connection", "bytes", ours.rssPerClient, theirs.rssPerClient, 1, 0);
        row("CPU over 10 s of garbage", "ms", ours.garbageCpu, theirs.garbageCpu, 1e3, 2);
        row("garbage taken in 10 s", "MB", ours.garbageTaken, theirs.garbageTaken, 1e-6, 2);
        std::printf("\n");
        details("WW_server", ours, count);
        details("reference", theirs, count);

        const bool clean = ours.exit == "exit 0" && theirs.exit == "exit 0";
        const bool complete = ours.failedConnects + ours.missed + ours.lost + theirs.failedConnects
                + theirs.missed + theirs.lost
            == 0;
        for (const auto& folder : folders)
            fs::remove_all(folder);
        if (!clean || !complete) {
            std::printf("fanout: %s\n",
                !clean ? "a server did not end cleanly on SIGTERM"
                       : "some clients did not get their messages");
            return 1;
        }
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "fanout: %s\n", error.what());
        for (const auto& folder : folders)
            std::fprintf(stderr, "fanout: server files kept in %s\n", folder.c_str());
        return 1;
    }
}
