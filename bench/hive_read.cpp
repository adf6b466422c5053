// Settings-file benchmark: how long WW_server takes from its start until it listens with a
// large settings file, against the same start with a file that holds only its own four values.
// See bench/run.sh for the usual invocation.
//
// Usage: hive_read --server PATH [--megabytes M]... [--runs R]
//
// The large files come in two shapes, both with CRLF line ends: as an administrator's file
// grows, keys of other products with comments, blank lines and wrapped hex values, the
// server's key last; and one server key that holds the extra values itself.
// Figures, for each file, median and range over R runs:
//   start to listening   from fork until a connect to the server's port succeeds
//   peak RSS             the server's VmHWM once it listens
// and once for the largest file: the time from a SIGTERM sent halfway through the start to the
// end of the process, and its exit code.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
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
#include <stdexcept>
#include <string>
#include <vector>

#include "../tests/common/Ports.h"

namespace fs = std::filesystem;

namespace {

double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

[[noreturn]] void fail(const std::string& message)
{
    throw std::runtime_error(message);
}

uint16_t freePort()
{
    const uint16_t port = FreePort();
    if (port == 0)
        fail("no free port below the ephemeral range");
    return port;
}

bool accepts(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

std::string hex8(unsigned value)
{
    char text[9];
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
}

const std::string serverKey = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\BRAMBLE\\Wirewatch\\Server]\r\n";

// A settings file of at least the given size, with the server's four values.
void writeHive(const fs::path& file, size_t bytes, bool oneKey, uint16_t port)
{
    std::string text = "REGEDIT4\r\n\r\n";
    if (oneKey)
        text += serverKey;
    for (unsigned i = 0; oneKey && text.size() < bytes; ++i)
        text += "\"Extra value " + std::to_string(i) + "\"=\"text of value " + std::to_string(i) + "\"\r\n";
    for (unsigned i = 0; text.size() < bytes; ++i) {
        const std::string n = std::to_string(i);
        text += "; product " + n + ", installed by hand\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Product" + n
            + "]\r\n\"Name\"=\"product " + n + "\"\r\n\"Count\"=dword:" + hex8(i)
            + "\r\n\"Blob\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,\\\r\n"
              "  10,11,12,13,14,15,16,17,18,19,1a,1b,1c,1d,1e,1f\r\n\r\n";
    }
    if (!oneKey)
        text += serverKey;
    text += "\"Restricted\"=dword:00000000\r\n\"Clients\"=\"\"\r\n\"Timer\"=dword:00000001\r\n\"Port\"=dword:"
        + hex8(port) + "\r\n";
    std::ofstream(file, std::ios::binary).write(text.data(), std::streamsize(text.size()));
}

struct Server
{
    pid_t Pid = -1;
    double Started = 0;
};

Server start(const std::string& program, const fs::path& folder)
{
    Server server;
    server.Started = now();
    server.Pid = fork();
    if (server.Pid < 0)
        fail(std::string("fork: ") + std::strerror(errno));
    if (server.Pid == 0) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        setenv("WIREWATCH_REGISTRY", folder.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
        setenv("WIREWATCH_LINES", (folder / "lines").c_str(), 1);
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return server;
}

int stop(const Server& server)
{
    kill(server.Pid, SIGTERM);
    int status = 0;
    while (waitpid(server.Pid, &status, 0) < 0 && errno == EINTR) { }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

long peakRssKb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6);
    }
    return -1;
}

struct Run
{
    double Seconds;
    long PeakKb;
};

Run measure(const std::string& program, const fs::path& folder, uint16_t port)
{
    const Server server = start(program, folder);
    while (!accepts(port)) {
        int status;
        if (waitpid(server.Pid, &status, WNOHANG) == server.Pid)
            fail("the server ended before it listened");
        if (now() - server.Started > 120)
            fail("the server did not listen within 120 s");
        usleep(200);
    }
    const Run run { now() - server.Started, peakRssKb(server.Pid) };
    if (const int code = stop(server); code != 0)
        fail("the server ended with " + std::to_string(code));
    return run;
}

std::string figure(std::vector<Run> runs)
{
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.Seconds < b.Seconds; });
    char text[160];
    std::snprintf(text, sizeof text, "%8.1f ms (%.1f-%.1f)  peak RSS %6.1f MB",
        runs[runs.size() / 2].Seconds * 1e3, runs.front().Seconds * 1e3, runs.back().Seconds * 1e3,
        runs[runs.size() / 2].PeakKb / 1024.0);
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    std::string program;
    std::vector<double> megabytes;
    int runs = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--server")
            program = argv[i + 1];
        else if (option == "--megabytes")
            megabytes.push_back(std::strtod(argv[i + 1], nullptr));
        else if (option == "--runs")
            runs = std::max(1, std::atoi(argv[i + 1]));
    }
    if (program.empty()) {
        std::fprintf(stderr, "usage: hive_read --server PATH [--megabytes M]... [--runs R]\n");
        return 2;
    }
    if (megabytes.empty())
        megabytes = { 1, 100 };

    char pattern[] = "/tmp/hive_read-XXXXXX";
    if (!mkdtemp(pattern)) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path folder = pattern;
    int status = 0;
    try {
        std::ofstream(folder / "lines") << "modem dialing\n";
        const uint16_t port = freePort();
        std::printf(
            "settings file                          start to listening (range)  peak RSS, %d runs each\n",
            runs);
        struct Shape
        {
            double Megabytes;
            bool OneKey;
        };
        std::vector<Shape> shapes { { 0, false } };
        for (const double size : megabytes) {
            shapes.push_back({ size, false });
            shapes.push_back({ size, true });
        }
        double largest = 0;
        for (const Shape& shape : shapes) {
            writeHive(folder / "HKEY_LOCAL_MACHINE.reg", size_t(shape.Megabytes * 1e6), shape.OneKey, port);
            const auto bytes = fs::file_size(folder / "HKEY_LOCAL_MACHINE.reg");
            std::vector<Run> results;
            for (int run = 0; run < runs; ++run)
                results.push_back(measure(program, folder, port));
            char name[40];
            std::snprintf(name, sizeof name, shape.Megabytes == 0 ? "reference" : "%g MB, %s",
                shape.Megabytes, shape.OneKey ? "one key" : "many keys");
            std::printf("%-20s %12ju bytes  %s\n", name, uintmax_t(bytes), figure(results).c_str());
            largest = results[results.size() / 2].Seconds;
        }

        // SIGTERM halfway through the start with the largest file.
        const Server server = start(program, folder);
        const double halfway = server.Started + largest / 2;
        while (now() < halfway)
            usleep(100);
        const double signalled = now();
        const int code = stop(server);
        std::printf("SIGTERM %.0f ms into the start with the last file: ended after %.1f ms, exit code %d\n",
            (signalled - server.Started) * 1e3, (now() - signalled) * 1e3, code);
        status = code == 0 ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "hive_read: %s\n", error.what());
        status = 1;
    }
    fs::remove_all(folder);
    return status;
}
