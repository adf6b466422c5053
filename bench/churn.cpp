// Churn benchmark: clients come and go on loopback at a steady rate while the line flips,
// half of them leaving with an orderly close (FIN) and half with a reset (RST), as crashed or
// unplugged clients do. See bench/run.sh for the usual invocation.
//
// Usage: churn --server PATH [--rate R] [--seconds T] [--hold H] [--flip F] [--limit L]
//   R connects a second (1000) for T seconds (60); each client stays H seconds (1) after its
//   greeting; the simulated line flips every F seconds (5; more than T: never); the server runs
//   with a descriptor limit of L (its hard limit too, so that it cannot raise it; default: the
//   driver's own).
//
// Figures: the server's descriptors and RSS before the churn and once every client has left,
// its CPU over the churn (share of one core), the greeting latency from the start of a connect
// to its whole first message (p50, p99, max), clients never greeted within 10 s or turned
// away, and how long a client that comes after the churn waits for its greeting.

#include "ServerProcess.h"

#include <sys/epoll.h>
#include <sys/resource.h>

#include <deque>

using namespace bench;

namespace {

// Shared by giveUp() for clients of the churn and by lateGreeting() for the one after it; the
// printed table spells out the 10 s as text, so a change here needs one there.
constexpr double greetingTimeoutSeconds = 10.0;
// Rest before a reading of the idle server, so that work just finished does not end up in the
// figures.
constexpr double settleSeconds = 1.5;

// Counts descriptors of any kind, unlike openSockets(). Errors end the loop instead of throwing,
// so a process that is gone yields 0.
int openDescriptors(pid_t pid)
{
    int count = 0;
    std::error_code error;
    for (auto it = fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", error);
         it != fs::directory_iterator(); it.increment(error))
        ++count;
    return count;
}

// Filled partly by Churn::run() and partly by main(). "started" includes connects that failed at
// once, and a client counted in "lostAfterGreeting" is in "greeted" as well.
struct Figures
{
    int descriptorsBefore = 0, descriptorsPeak = 0, descriptorsAfter = 0;
    long rssBefore = 0, rssPeak = 0, rssAfter = 0;
    double cpuShare = 0;
    std::vector<double> latencies;
    int started = 0, greeted = 0, neverGreeted = 0, turnedAway = 0, failedConnects = 0, lostAfterGreeting = 0;
    double lateGreeting = -1;
    std::string exit;
};

// One slot of Churn's table; an fd of -1 marks it as free. "received" gathers bytes until the
// greeting is recognised and takes no more after that.
struct Client
{
    int fd = -1;
    double connectedAt = 0;
    bool greeted = false;
    std::string received;
};

// Drives all clients from one thread with non-blocking sockets. A client is known by its slot, an
// index into clients_, because the vector may move its elements when it grows; pointers to a
// Client must not be kept across takeSlot().
class Churn
{
public:
    // "sources" must not be empty, since open() takes the remainder by its size; sourceAddresses()
    // returns at least one.
    Churn(int port, std::vector<in_addr> sources)
        : port_(port)
        , sources_(std::move(sources))
        , epoll_(epoll_create1(EPOLL_CLOEXEC))
    {
        if (epoll_ < 0)
            fail(errnoText("epoll_create1"));
    }
    // Matters when run() ends with an exception while clients are still connected.
    ~Churn()
    {
        for (Client& client : clients_)
            if (client.fd >= 0)
                close(client.fd);
        close(epoll_);
    }

    // One pass opens the clients that are due, flips the line, samples the server and then handles
    // events, departures and timeouts. It throws if the server ends on the way.
    void run(Server& server, double rate, double seconds, double hold, double flip, Figures& figures)
    {
        // The file startWwServer() names in WIREWATCH_LINES. It is written here directly because
        // flipToOpen can only raise the line.
        const fs::path lines = server.folder / "lines";
        const double start = now();
        const double end = start + seconds;
        double nextSample = start, nextFlip = start + flip;
        // Matches the "modem dialing" that startWwServer() wrote, so the first flip is a real
        // change.
        bool lineUp = false;
        // After the end no client is opened, but the loop goes on until the waiting ones are
        // greeted or given up and the held ones have left.
        while (now() < end || !holding_.empty() || waiting() > 0) {
            const double t = now();
            // Works from the total due so far, so a slow pass is caught up in the next. At 1000 a
            // second and 3.5 ms after the start, it opens clients until four have been started.
            while (t < end && figures.started < (t - start) * rate) {
                open(figures);
                ++figures.started;
            }
            if (t >= nextFlip && t < end) {
                lineUp = !lineUp;
                writeFileAtomically(lines, lineUp ? "modem connected\n" : "modem dialing\n");
                // Steps from the planned time, not from t, so late passes do not stretch the
                // rhythm.
                nextFlip += flip;
            }
            // Sampled about once a second, because walking /proc costs time; a peak between two
            // samples goes unseen.
            if (t >= nextSample) {
                figures.descriptorsPeak = std::max(figures.descriptorsPeak, openDescriptors(server.pid));
                figures.rssPeak = std::max(figures.rssPeak, rssKilobytes(server.pid));
                nextSample += 1;
                if (!server.running())
                    fail("WW_server ended during the churn; its log:\n" + server.logTail());
            }
            poll(hold, figures);
            leave(figures);
            giveUp(figures);
        }
    }

private:
    // Includes clients already greeted whose entry giveUp() has not yet dropped.
    int waiting() const { return static_cast<int>(connecting_.size()); }

    // Only starts the connect; poll() sees how it turns out. Failing to create or bind a socket
    // ends the benchmark, while a failed connect is merely counted.
    void open(Figures& figures)
    {
        const size_t slot = takeSlot();
        Client& client = clients_[slot];
        // A reused slot still has the greeting and flag of its former client.
        client = Client {};
        client.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (client.fd < 0)
            fail(errnoText("socket for a client"));
        // Orderly closes leave TIME_WAIT behind on the client's side: spread the ports over
        // several source addresses.
        const int one = 1;
        // Puts off the choice of port until connect(), when the destination is known; otherwise
        // bind() would reserve an ephemeral port for this socket alone.
        setsockopt(client.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        sockaddr_in source {};
        source.sin_family = AF_INET;
        source.sin_addr = sources_[nextSource_++ % sources_.size()];
        if (bind(client.fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0)
            fail(errnoText("binding a client to its source address"));
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        client.connectedAt = now();
        // EINPROGRESS is the normal answer of a non-blocking connect. A refusal that arrives later
        // shows up in poll() as an error event and counts as turned away.
        if (connect(client.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            && errno != EINPROGRESS) {
            ++figures.failedConnects;
            release(slot);
            return;
        }
        epoll_event event {};
        event.events = EPOLLIN | EPOLLRDHUP;
        event.data.u64 = slot;
        if (epoll_ctl(epoll_, EPOLL_CTL_ADD, client.fd, &event) != 0)
            fail(errnoText("epoll_ctl for a client"));
        // Appended in order of connect time, which giveUp() relies on.
        connecting_.push_back({ client.connectedAt, slot, client.fd });
    }

    // Waits 1 ms at most, so that run() keeps its pace when nothing happens. Events beyond 1024
    // are reported again in the next pass, as epoll is level-triggered here.
    void poll(double hold, Figures& figures)
    {
        epoll_event events[1024];
        const int count = epoll_wait(epoll_, events, 1024, 1);
        for (int i = 0; i < count; ++i) {
            const size_t slot = events[i].data.u64;
            Client& client = clients_[slot];
            if (client.fd < 0)
                continue;
            char buffer[256];
            ssize_t n;
            // Reads until the socket is empty, or epoll would report it again at once. Line
            // changes sent after the greeting are read and dropped. Afterwards n is 0 if the
            // server closed, and negative if there is nothing more to read or an error occurred.
            while ((n = recv(client.fd, buffer, sizeof buffer, 0)) > 0)
                if (!client.greeted)
                    client.received.append(buffer, n);
            // The greeting may come in pieces, hence the test on all bytes so far. Either text
            // will do, as the line may be up or down at that moment.
            if (!client.greeted
                && (client.received.starts_with(openText) || client.received.starts_with(closedText))) {
                client.greeted = true;
                ++figures.greeted;
                figures.latencies.push_back(now() - client.connectedAt);
                // The hold is the same for all clients, so holding_ stays ordered by leaving time.
                holding_.push_back({ now() + hold, slot, client.fd });
            }
            // Comes after the reading, so a client greeted and then closed within one pass counts
            // as greeted and lost, not as turned away.
            if (n == 0 || (events[i].events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP))) {
                if (client.greeted)
                    ++figures.lostAfterGreeting;
                else
                    ++figures.turnedAway;
                close(client.fd);
                release(slot);
            }
        }
    }

    // Clients whose time is up leave: every other one with a reset.
    void leave(Figures&)
    {
        while (!holding_.empty() && holding_.front().at <= now()) {
            const Pending pending = holding_.front();
            holding_.pop_front();
            Client& client = clients_[pending.slot];
            if (client.fd != pending.fd)
                continue;
            if (resetNext_) {
                // Lingering for zero seconds makes close() send a reset and leaves no TIME_WAIT
                // behind.
                const linger abort { 1, 0 };
                setsockopt(client.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            }
            resetNext_ = !resetNext_;
            close(client.fd);
            release(pending.slot);
        }
    }

    // Drops greeted clients from the front and stops at the first one still within its time, since
    // those behind it connected later. A client that connected at 3 s is given up in the first
    // pass from 13 s on. This also bounds how long run() waits after the end.
    void giveUp(Figures& figures)
    {
        while (!connecting_.empty()) {
            const Pending pending = connecting_.front();
            Client& client = clients_[pending.slot];
            if (client.fd == pending.fd && !client.greeted) {
                if (now() - pending.at < greetingTimeoutSeconds)
                    return;
                ++figures.neverGreeted;
                close(client.fd);
                release(pending.slot);
            }
            connecting_.pop_front();
        }
    }

    // Growing clients_ invalidates references into it, so callers take theirs afterwards. The slot
    // returned may hold old contents.
    size_t takeSlot()
    {
        if (free_.empty()) {
            clients_.emplace_back();
            return clients_.size() - 1;
        }
        const size_t slot = free_.back();
        free_.pop_back();
        return slot;
    }

    void release(size_t slot)
    {
        clients_[slot].fd = -1;
        free_.push_back(slot);
    }

    // "at" is the time of the connect in connecting_, but the time to leave in holding_.
    struct Pending
    {
        double at;
        size_t slot;
        int fd; // tells a slot's later client apart
    };

    int port_;
    std::vector<in_addr> sources_;
    size_t nextSource_ = 0;
    int epoll_;
    // Does not shrink, so slots stay valid; it grows only when free_ is empty.
    std::vector<Client> clients_;
    std::vector<size_t> free_;
    std::deque<Pending> connecting_;
    std::deque<Pending> holding_;
    bool resetNext_ = false;
};

// The time a client that comes after the churn waits for its greeting, or -1.
double lateGreeting(int port)
{
    // Not reset between attempts, so the result includes the time lost on connections that brought
    // no greeting.
    const double start = now();
    while (now() - start < greetingTimeoutSeconds) {
        const int fd = connectLoopback(port, true);
        if (fd < 0)
            fail(errnoText("connecting the late client"));
        timeval timeout { 1, 0 };
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        char buffer[64];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        close(fd);
        // Checks the length only: "Lines open", the shorter greeting, has 10 characters. The cast
        // keeps the comparison signed, so the -1 of a timeout counts as too short and leads to
        // another attempt.
        if (n >= static_cast<ssize_t>(openText.size()))
            return now() - start;
    }
    return -1;
}

// Takes a copy because it sorts. The index is p times the size, rounded down and capped: of four
// values, 0.5 picks index 2, the third smallest, and 1.0 gives 4, capped to 3, the largest.
double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * values.size()))];
}

} // namespace

int main(int argc, char** argv)
{
    std::string binary;
    double rate = 1000, seconds = 60, hold = 1, flip = 5;
    long limit = 0;
    // Options come in pairs; an unknown one is skipped with its value, and a last one without a
    // value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view option = argv[i];
        if (option == "--server")
            binary = argv[i + 1];
        else if (option == "--rate")
            rate = std::atof(argv[i + 1]);
        else if (option == "--seconds")
            seconds = std::atof(argv[i + 1]);
        else if (option == "--hold")
            hold = std::atof(argv[i + 1]);
        else if (option == "--flip")
            flip = std::atof(argv[i + 1]);
        else if (option == "--limit")
            limit = std::atol(argv[i + 1]);
    }
    // atof() turns text that is no number into 0, which is refused for rate, seconds and flip but
    // is a valid hold.
    if (binary.empty() || rate <= 0 || seconds <= 0 || hold < 0 || flip <= 0 || limit < 0) {
        std::fprintf(stderr,
            "usage: churn --server WW_server [--rate R] [--seconds T] [--hold H] [--flip F] [--limit L]\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // An ignored signal stays ignored across exec, so the server starts with this setting too.
    signal(SIGPIPE, SIG_IGN);

    // Declared outside the try block so that the handler can name its folder; its destructor also
    // stops the server after a failure.
    Server server;
    try {
        // By default 60000 clients. With ephemeral ports 32768 to 60999, half the range is 14116
        // per address, which makes five addresses.
        const std::vector<in_addr> sources = sourceAddresses(static_cast<int>(rate * seconds), 4);
        // Has to be set before the start, as the child applies it between fork and exec.
        server.descriptorLimit = static_cast<rlim_t>(limit);
        startWwServer(server, binary);
        waitUntilListening(server);
        // Lets start-up work and the probe connection of waitUntilListening() fade before the
        // baseline is read.
        sleepFor(settleSeconds);
        Figures figures;
        figures.descriptorsBefore = openDescriptors(server.pid);
        figures.rssBefore = rssKilobytes(server.pid);
        const double cpuBefore = cpuSeconds(server.pid);
        const double start = now();
        // The temporary is destroyed at the end of this statement, so its sockets are closed
        // before the descriptors are counted again.
        Churn(server.port, sources).run(server, rate, seconds, hold, flip, figures);
        // The time includes the drain after the last connect: 3 s of CPU over 62 s is a share of
        // 0.048, printed as 4.8 %.
        figures.cpuShare = (cpuSeconds(server.pid) - cpuBefore) / (now() - start);

        // Every client has left: the server's descriptors should come back.
        const double deadline = now() + 10;
        // Allows four descriptors above the baseline. Running into the deadline is no error; the
        // count read below then shows what remained.
        while (openDescriptors(server.pid) > figures.descriptorsBefore + 4 && now() < deadline)
            sleepFor(0.05);
        sleepFor(settleSeconds);
        figures.descriptorsAfter = openDescriptors(server.pid);
        figures.rssAfter = rssKilobytes(server.pid);
        figures.lateGreeting = lateGreeting(server.port);
        // Must follow the readings above, which need the live process in /proc.
        figures.exit = server.stop();

        std::printf("\n%.0f connects a second for %.0f s, each client held %.1f s, line flipped every %.0f s\n\n",
            rate, seconds, hold, flip);
        std::printf("| figure | value |\n|---|---:|\n");
        std::printf("| descriptors before / peak / after | %d / %d / %d |\n", figures.descriptorsBefore,
            figures.descriptorsPeak, figures.descriptorsAfter);
        std::printf("| RSS before / peak / after | %.1f / %.1f / %.1f MB |\n", figures.rssBefore / 1024.0,
            figures.rssPeak / 1024.0, figures.rssAfter / 1024.0);
        std::printf("| server CPU | %.1f %% of one core |\n", figures.cpuShare * 100);
        std::printf("| greeting latency p50 / p99 / max | %.2f / %.2f / %.2f ms |\n",
            percentile(figures.latencies, 0.5) * 1e3, percentile(figures.latencies, 0.99) * 1e3,
            percentile(figures.latencies, 1.0) * 1e3);
        std::printf("| clients started / greeted | %d / %d |\n", figures.started, figures.greeted);
        std::printf("| never greeted within 10 s / turned away / connect failed | %d / %d / %d |\n",
            figures.neverGreeted, figures.turnedAway, figures.failedConnects);
        std::printf("| closed by the server after the greeting | %d |\n", figures.lostAfterGreeting);
        std::printf("| a client after the churn greeted in | %s |\n",
            figures.lateGreeting < 0 ? "never (10 s)" : (std::to_string(figures.lateGreeting * 1e3) + " ms").c_str());
        std::printf("| end on SIGTERM | %s |\n", figures.exit.c_str());
        fs::remove_all(server.folder);
        // Clients turned away, failed connects and connections lost after the greeting are
        // reported but do not make the run fail.
        return figures.exit == "exit 0" && figures.neverGreeted == 0 && figures.lateGreeting >= 0 ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "churn: %s\n", error.what());
        // The folder holds server.log for a look afterwards; it is empty if the failure came
        // before startWwServer() made one.
        if (!server.folder.empty())
            std::fprintf(stderr, "churn: server files kept in %s\n", server.folder.c_str());
        return 1;
    }
}
