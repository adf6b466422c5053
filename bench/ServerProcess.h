// What the benchmarks share: the clock, /proc figures of a server, and starting WW_server
// or the reference server in a private folder. Each benchmark is one translation unit.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "../tests/common/Ports.h"

namespace fs = std::filesystem;

namespace bench {

constexpr std::string_view openText = "Lines open";
constexpr std::string_view closedText = "Lines closed";

inline double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

inline void sleepFor(double seconds)
{
    timespec ts { static_cast<time_t>(seconds),
        static_cast<long>((seconds - static_cast<time_t>(seconds)) * 1e9) };
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) { }
}

[[noreturn]] inline void fail(const std::string& message)
{
    throw std::runtime_error(message);
}

inline std::string errnoText(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

// --- What /proc says about the server -------------------------------------------------------

inline std::string readFile(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// CPU time from the scheduler's own accounting, in nanoseconds, summed over all threads;
// utime+stime in /proc/<pid>/stat count in 10 ms ticks, too coarse for one broadcast.
inline double cpuSeconds(pid_t pid)
{
    double total = 0;
    std::error_code error;
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", error)) {
        unsigned long long ns = 0;
        std::istringstream(readFile(task.path() / "schedstat")) >> ns;
        total += ns * 1e-9;
    }
    return total;
}

// utime+stime from /proc/<pid>/stat, in seconds, as a cross-check of cpuSeconds.
inline double statCpuSeconds(pid_t pid)
{
    const std::string stat = readFile(fs::path("/proc") / std::to_string(pid) / "stat");
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos)
        return 0;
    std::istringstream fields(stat.substr(paren + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / sysconf(_SC_CLK_TCK);
}

inline long rssKilobytes(pid_t pid)
{
    std::istringstream status(readFile(fs::path("/proc") / std::to_string(pid) / "status"));
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:"))
            return std::stol(line.substr(6));
    return 0;
}

// The server's open sockets, by descriptor; other descriptors come and go with Qt's own work.
inline std::map<int, std::string> openSockets(pid_t pid)
{
    std::map<int, std::string> sockets;
    std::error_code error;
    for (auto it = fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", error);
         it != fs::directory_iterator(); it.increment(error)) {
        std::error_code linkError;
        const std::string target = fs::read_symlink(it->path(), linkError).string();
        if (target.starts_with("socket:"))
            sockets[std::atoi(it->path().filename().c_str())] = target;
    }
    return sockets;
}

// --- The server under test ------------------------------------------------------------------

inline int freeLoopbackPort()
{
    const int port = FreePort();
    if (port == 0)
        fail("no free port below the ephemeral range");
    return port;
}

inline void writeFileAtomically(const fs::path& path, const std::string& text)
{
    const fs::path temporary = path.string() + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush())
            fail("cannot write " + temporary.string());
    }
    fs::rename(temporary, path);
}

struct Server
{
    std::string name;
    fs::path folder;
    int port = 0;
    pid_t pid = -1;
    std::function<void()> flipToOpen;
    // The server's descriptor limit, soft and hard alike so that it cannot raise it; 0 leaves
    // the driver's own.
    rlim_t descriptorLimit = 0;

    ~Server() { stop(); }

    // Ends the server with SIGTERM and returns its exit status text; "exit 0" is a clean end.
    std::string stop()
    {
        if (pid <= 0)
            return "not running";
        kill(pid, SIGTERM);
        int status = 0;
        const double deadline = now() + 10;
        pid_t done = 0;
        while ((done = waitpid(pid, &status, WNOHANG)) == 0 && now() < deadline)
            sleepFor(0.01);
        std::string result;
        if (done == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            result = "did not end within 10 s of SIGTERM; killed";
        } else if (WIFEXITED(status)) {
            result = "exit " + std::to_string(WEXITSTATUS(status));
        } else {
            result = std::string("killed by signal ") + strsignal(WTERMSIG(status));
        }
        pid = -1;
        return result;
    }

    bool running() const
    {
        int status = 0;
        return pid > 0 && waitpid(pid, &status, WNOHANG) == 0;
    }

    std::string logTail() const
    {
        const std::string log = readFile(folder / "server.log");
        return log.size() > 2000 ? log.substr(log.size() - 2000) : log;
    }
};

inline void startProcess(Server& server, const std::vector<std::string>& argv,
    const std::vector<std::pair<std::string, std::string>>& environment)
{
    const std::string logPath = (server.folder / "server.log").string();
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0)
        fail(errnoText("fork"));
    if (pid == 0) {
        // The descriptor limit raised in main() is inherited. If the driver dies, so does the server.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(127);
        const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (log >= 0) {
            dup2(log, 1);
            dup2(log, 2);
        }
        const int null = open("/dev/null", O_RDONLY);
        if (null >= 0)
            dup2(null, 0);
        // Whatever the driver's own caller left open is none of the server's business.
        close_range(3, ~0u, 0);
        if (chdir(server.folder.c_str()) != 0)
            _exit(127);
        if (server.descriptorLimit > 0) {
            const rlimit limit { server.descriptorLimit, server.descriptorLimit };
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
                _exit(127);
        }
        for (const auto& [key, value] : environment)
            setenv(key.c_str(), value.c_str(), 1);
        std::vector<char*> args;
        for (const auto& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        std::fprintf(stderr, "exec %s: %s\n", args[0], std::strerror(errno));
        _exit(127);
    }
    server.pid = pid;
}

inline int connectLoopback(int port, bool blocking)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0)
        return -1;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

// Waits until the server accepts and greets, which also proves it speaks the expected protocol.
inline void waitUntilListening(Server& server)
{
    const double deadline = now() + 15;
    while (now() < deadline) {
        if (!server.running())
            fail(server.name + " ended during start-up; its log:\n" + server.logTail());
        const int fd = connectLoopback(server.port, true);
        if (fd >= 0) {
            timeval timeout { 5, 0 };
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            char buffer[64];
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            close(fd);
            if (n > 0 && std::string_view(buffer, n).starts_with(closedText))
                return;
            fail(server.name + " accepted but greeted with \"" + std::string(buffer, std::max<ssize_t>(n, 0))
                + "\" instead of \"Lines closed\"");
        }
        sleepFor(0.05);
    }
    fail(server.name + " did not listen on 127.0.0.1:" + std::to_string(server.port)
        + " within 15 s; its log:\n" + server.logTail());
}

inline fs::path makeFolder(const std::string& prefix)
{
    std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data()))
        fail(errnoText("mkdtemp"));
    return pattern;
}

// More values of the server's key may follow the usual four, one line each.
inline void startWwServer(Server& server, const std::string& binary, const std::string& moreSettings = {})
{
    server.name = "WW_server";
    server.folder = makeFolder("ww-bench");
    server.port = freeLoopbackPort();
    fs::create_directory(server.folder / "registry");
    fs::create_directory(server.folder / "runtime");
    fs::permissions(server.folder / "runtime", fs::perms::owner_all);
    char port[16];
    std::snprintf(port, sizeof port, "%08x", server.port);
    writeFileAtomically(server.folder / "registry" / "HKEY_LOCAL_MACHINE.reg",
        "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\BRAMBLE\\Wirewatch\\Server]\n"
        "\"Restricted\"=dword:00000000\n\"Clients\"=\"\"\n\"Timer\"=dword:00000001\n"
        "\"Port\"=dword:"
            + std::string(port) + "\n" + moreSettings);
    const fs::path lines = server.folder / "lines";
    writeFileAtomically(lines, "modem dialing\n");
    server.flipToOpen = [lines] { writeFileAtomically(lines, "modem connected\n"); };
    startProcess(server, { fs::absolute(binary).string() },
        { { "WIREWATCH_REGISTRY", (server.folder / "registry").string() },
            { "WIREWATCH_LINES", lines.string() },
            { "XDG_RUNTIME_DIR", (server.folder / "runtime").string() },
            { "QT_QPA_PLATFORM", "offscreen" } });
}

inline void startReferenceServer(Server& server, const std::string& binary)
{
    server.name = "reference";
    server.folder = makeFolder("ref-bench");
    server.port = freeLoopbackPort();
    startProcess(server, { fs::absolute(binary).string(), std::to_string(server.port) }, {});
    const pid_t pid = server.pid;
    server.flipToOpen = [pid] { kill(pid, SIGUSR1); };
}

// Spreads the clients over 127.0.0.1 and up: as many addresses as the ephemeral port range
// needs, or more when asked (a LAN's clients each have their own address).
inline std::vector<in_addr> sourceAddresses(int count, int requested)
{
    int low = 32768, high = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    // Keep each source address well inside its ephemeral range, so TIME_WAIT leftovers of an
    // earlier run never make a connect fail.
    const int perAddress = std::max(1, (high - low + 1) / 2);
    const int addresses = std::clamp(std::max(requested, (count + perAddress - 1) / perAddress), 1, 1 << 20);
    std::vector<in_addr> sources;
    for (int i = 0; i < addresses; ++i)
        sources.push_back(in_addr { htonl(INADDR_LOOPBACK + i) });
    std::printf("ephemeral ports %d-%d; clients spread over %d source address%s (127.0.0.1%s)\n", low, high,
        addresses, addresses == 1 ? "" : "es", addresses == 1 ? "" : " and up");
    return sources;
}

} // namespace bench
