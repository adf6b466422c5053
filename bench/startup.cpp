// Start-up benchmark: the time from exec until the main window is mapped, for WW_server and a
// bare Qt Widgets dialog program (bench/bare_dialog.cpp), under one Xvfb of its own, in two
// cases: with a session bus of its own, as on a desktop, and with none at all, as on a kiosk or
// under xvfb-run. Rounds interleave the programs and the cases, so that whatever else the
// machine does weighs on all of them alike. See bench/run.sh for the usual invocation.
//
// Usage: startup --server PATH --reference PATH [--rounds R]
//
// Without a session bus, Qt's D-Bus library would start `dbus-launch --autolaunch` and leave a
// bus daemon behind; the address given here names a socket that does not exist, so nothing is
// started. Anything a run leaves on the display all the same is ended and named.

#include "../tests/common/PrivateBus.h"
#include "ServerProcess.h"

#include <poll.h>
#include <xcb/xcb.h>

#include <set>

using namespace bench;

namespace {

using Environment = std::vector<std::pair<std::string, std::string>>;

struct Display
{
    QByteArray Name;
    pid_t ServerPid = 0;
    xcb_connection_t* Connection = nullptr;
    xcb_atom_t PidAtom = XCB_NONE;

    Display()
    {
        Name = ":"
            + DesktopProcess::StartReporting(
                { "Xvfb", "-displayfd", "{fd}", "-screen", "0", "800x600x24", "-nolisten", "tcp" },
                ServerPid);
        Connection = xcb_connect(Name.constData(), nullptr);
        if (xcb_connection_has_error(Connection))
            fail("cannot connect to Xvfb on " + Name.toStdString());
        // Every top-level window that is mapped, without a window manager, is told here.
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(Connection)).data->root;
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(Connection, root, XCB_CW_EVENT_MASK, &mask);
        xcb_intern_atom_reply_t* atom
            = xcb_intern_atom_reply(Connection, xcb_intern_atom(Connection, 0, 11, "_NET_WM_PID"), nullptr);
        PidAtom = atom ? atom->atom : XCB_NONE;
        free(atom);
    }
    ~Display()
    {
        xcb_disconnect(Connection);
        DesktopProcess::Stop(ServerPid);
    }

    pid_t WindowPid(xcb_window_t window)
    {
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            Connection, xcb_get_property(Connection, 0, window, PidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
        pid_t pid = 0;
        if (reply && xcb_get_property_value_length(reply) == 4)
            pid = static_cast<pid_t>(*static_cast<uint32_t*>(xcb_get_property_value(reply)));
        free(reply);
        return pid;
    }

    // The time a window of the process is mapped; fails when it ends or takes 10 s.
    double WaitForWindow(Server& program)
    {
        const double deadline = now() + 10;
        pollfd ready { xcb_get_file_descriptor(Connection), POLLIN, 0 };
        while (now() < deadline) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(Connection)) {
                const double at = now();
                const bool mapped = (event->response_type & 0x7f) == XCB_MAP_NOTIFY
                    && !reinterpret_cast<xcb_map_notify_event_t*>(event)->override_redirect;
                const xcb_window_t window = reinterpret_cast<xcb_map_notify_event_t*>(event)->window;
                free(event);
                if (mapped && WindowPid(window) == program.pid)
                    return at;
            }
            if (xcb_connection_has_error(Connection))
                fail("the connection to Xvfb broke");
            if (!program.running())
                fail(program.name + " ended before it showed a window; its log:\n" + program.logTail());
            poll(&ready, 1, 10);
        }
        fail(program.name + " showed no window within 10 s; its log:\n" + program.logTail());
    }
};

struct Case
{
    const char* Name;
    Environment Variables;
};

// Wall time and the program's own CPU time (all its threads) until its window was mapped.
struct Start
{
    double Wall = 0, Cpu = 0;
};

// The programs of a round: WW_server first, then the references.
struct Program
{
    const char* Name;
    std::vector<std::string> Arguments; // after the reference binary; unused for WW_server
};

struct Figures
{
    std::vector<double> Wall, Cpu;
};

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string range(const std::vector<double>& values)
{
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    char text[64];
    std::snprintf(text, sizeof text, "%.1f ms (%.1f-%.1f)", median(values) * 1e3, *low * 1e3, *high * 1e3);
    return text;
}

// A folder of the run's own, removed however the run goes.
struct RemovedFolder
{
    fs::path Path;
    ~RemovedFolder()
    {
        std::error_code ignored;
        fs::remove_all(Path, ignored);
    }
};

// Ends the program and removes its folder, however the start went.
struct Removed
{
    Server& Program;
    ~Removed()
    {
        Program.stop();
        RemovedFolder { Program.folder };
    }
};

// One start: from fork and exec until the window is mapped, then SIGTERM.
Start timeStart(Display& display, Server& program, const std::function<void()>& start, bool mustExitCleanly)
{
    const Removed removed { program };
    const double begin = now();
    start();
    const double shown = display.WaitForWindow(program);
    const double cpu = cpuSeconds(program.pid);
    const std::string end = program.stop();
    if (mustExitCleanly && end != "exit 0")
        fail(program.name + " ended with " + end + " after SIGTERM; its log:\n" + program.logTail());
    return { shown - begin, cpu };
}

// Processes that know the display and were not there before the rounds: what a run left.
std::set<pid_t> processesOnDisplay(const QByteArray& name)
{
    const std::string variable = "DISPLAY=" + name.toStdString();
    std::set<pid_t> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const pid_t pid = std::atoi(entry.path().filename().c_str());
        if (pid <= 0 || pid == getpid())
            continue;
        const std::string environ = readFile(entry.path() / "environ");
        size_t at = 0;
        for (size_t end; (end = environ.find('\0', at)) != std::string::npos; at = end + 1) {
            if (environ.compare(at, end - at, variable) == 0) {
                found.insert(pid);
                break;
            }
        }
    }
    return found;
}

int run(const std::string& serverBinary, const std::string& referenceBinary, int rounds)
{
    // Nothing of the caller's desktop may reach the programs.
    for (const char* name :
        { "WAYLAND_DISPLAY", "AT_SPI_BUS_ADDRESS", "QT_QPA_PLATFORMTHEME", "SESSION_MANAGER" })
        unsetenv(name);
    Display display;
    PrivateBus bus;
    // The system bus is one of the run's own in both cases, with nothing on it: the server
    // announces itself to avahi-daemon there, and finds none.
    PrivateBus systemBus;
    const std::set<pid_t> before = processesOnDisplay(display.Name);

    const Environment common { { "DISPLAY", display.Name.toStdString() }, { "QT_QPA_PLATFORM", "xcb" },
        { "DBUS_SYSTEM_BUS_ADDRESS", systemBus.Address.toStdString() } };
    std::vector<Case> cases {
        { "with a session bus", common },
        { "without a session bus", common },
    };
    const RemovedFolder noBusFolder { makeFolder("ww-startup-nobus") };
    const fs::path noBus = noBusFolder.Path / "no-bus";
    cases[0].Variables.push_back({ "DBUS_SESSION_BUS_ADDRESS", bus.Address.toStdString() });
    cases[1].Variables.push_back({ "DBUS_SESSION_BUS_ADDRESS", "unix:path=" + noBus.string() });
    // The dialog with one line of text shows what any program pays that draws text: Qt reads
    // the font configuration and the font database before it maps the first window.
    const std::vector<Program> programs {
        { "WW_server", {} },
        { "bare dialog", {} },
        { "dialog + text", { "--text" } },
    };
    // By case, then by program.
    std::vector<std::vector<Figures>> figures(cases.size(), std::vector<Figures>(programs.size()));

    // Round 0 warms the caches and is not counted.
    for (int round = 0; round <= rounds; ++round) {
        for (size_t c = 0; c < cases.size(); ++c) {
            // The programs take turns at going first.
            for (size_t turn = 0; turn < programs.size(); ++turn) {
                const size_t p = (turn + round + c) % programs.size();
                const Environment& variables = cases[c].Variables;
                Server program;
                Start start;
                if (p == 0) {
                    start = timeStart(
                        display, program, [&] { startWwServer(program, serverBinary, {}, variables); }, true);
                } else {
                    program.name = programs[p].Name;
                    program.folder = makeFolder("ww-startup-ref");
                    std::vector<std::string> argv { fs::absolute(referenceBinary).string() };
                    argv.insert(argv.end(), programs[p].Arguments.begin(), programs[p].Arguments.end());
                    start = timeStart(
                        display, program, [&] { startProcess(program, argv, variables); }, false);
                }
                if (round > 0) {
                    figures[c][p].Wall.push_back(start.Wall);
                    figures[c][p].Cpu.push_back(start.Cpu);
                }
            }
        }
    }

    std::printf(
        "start-up, exec to main window mapped, median (range) of %d rounds; ratio: WW_server to each\n",
        rounds);
    std::printf("%-22s %-4s", "case", "time");
    for (const Program& program : programs)
        std::printf("  %-24s", program.Name);
    std::printf("  ratios\n");
    for (size_t c = 0; c < cases.size(); ++c) {
        for (const bool wall : { true, false }) {
            std::printf("%-22s %-4s", wall ? cases[c].Name : "", wall ? "wall" : "CPU");
            const auto values = [&](size_t p) { return wall ? figures[c][p].Wall : figures[c][p].Cpu; };
            for (size_t p = 0; p < programs.size(); ++p)
                std::printf("  %-24s", range(values(p)).c_str());
            for (size_t p = 1; p < programs.size(); ++p)
                std::printf("  %.2f", median(values(0)) / median(values(p)));
            std::printf("\n");
        }
    }

    std::set<pid_t> left = processesOnDisplay(display.Name);
    for (pid_t pid : before)
        left.erase(pid);
    if (left.empty())
        std::printf("left behind on the display: nothing\n");
    for (pid_t pid : left) {
        const std::string command = readFile(fs::path("/proc") / std::to_string(pid) / "cmdline");
        std::printf("left behind on the display, now ended: %d %s\n", pid, command.c_str());
        kill(pid, SIGTERM);
    }
    return left.empty() ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    std::string server, reference;
    int rounds = 20;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--server")
            server = argv[i + 1];
        else if (option == "--reference")
            reference = argv[i + 1];
        else if (option == "--rounds")
            rounds = std::max(1, std::atoi(argv[i + 1]));
        else {
            std::fprintf(stderr, "unknown option %s\n", option.c_str());
            return 2;
        }
    }
    if (server.empty() || reference.empty()) {
        std::fprintf(stderr, "usage: %s --server PATH --reference PATH [--rounds R]\n", argv[0]);
        return 2;
    }
    try {
        return run(server, reference, rounds);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "startup: %s\n", error.what());
        return 1;
    }
}
