// The smallest server that does WW_server's job on the wire: it accepts, greets every new
// connection with the current state and, on SIGUSR1, flips the state and sends the new text
// to every connection once. It never reads. It is the yardstick the fan-out benchmark holds
// WW_server against, so it does nothing a real server could leave out.
//
// Usage: reference_server PORT        (listens on 127.0.0.1 only; SIGTERM/SIGINT end it, exit 0)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view openText = "Lines open";
constexpr std::string_view closedText = "Lines closed";

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "reference_server: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

// The open connections, with each one's place in the list by descriptor, so a close
// costs O(1) and a broadcast walks a dense array.
struct Connections
{
    std::vector<int> fds;
    std::vector<int> slotOf;

    void add(int fd)
    {
        if (fd >= static_cast<int>(slotOf.size()))
            slotOf.resize(fd + 1, -1);
        slotOf[fd] = static_cast<int>(fds.size());
        fds.push_back(fd);
    }

    void remove(int fd)
    {
        int slot = slotOf[fd];
        int last = fds.back();
        fds[slot] = last;
        slotOf[last] = slot;
        fds.pop_back();
        slotOf[fd] = -1;
    }
};

void sendText(int fd, std::string_view text)
{
    // A peer whose buffer is full misses this message; waiting for it would stall everyone.
    (void)send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: reference_server PORT\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);

    // Signals arrive as readable events on the same epoll, so there is one thread and no races.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGUSR1);
    if (sigprocmask(SIG_BLOCK, &signals, nullptr) != 0)
        fail("sigprocmask");
    const int sigFd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
    if (sigFd < 0)
        fail("signalfd");

    const int listenFd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listenFd < 0)
        fail("socket");
    const int one = 1;
    setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        fail("bind");
    if (listen(listenFd, SOMAXCONN) != 0)
        fail("listen");

    const int epollFd = epoll_create1(EPOLL_CLOEXEC);
    if (epollFd < 0)
        fail("epoll_create1");
    epoll_event event {};
    event.events = EPOLLIN;
    event.data.fd = listenFd;
    epoll_ctl(epollFd, EPOLL_CTL_ADD, listenFd, &event);
    event.data.fd = sigFd;
    epoll_ctl(epollFd, EPOLL_CTL_ADD, sigFd, &event);

    Connections connections;
    bool open = false;
    std::vector<epoll_event> events(1024);

    for (;;) {
        const int count = epoll_wait(epollFd, events.data(), static_cast<int>(events.size()), -1);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            fail("epoll_wait");
        }
        for (int i = 0; i < count; ++i) {
            const int fd = events[i].data.fd;
            if (fd == listenFd) {
                for (;;) {
                    const int client = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (client < 0) {
                        if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED)
                            break;
                        // Out of descriptors: the level-triggered listener would spin, and the
                        // benchmark raised the limit, so this is a setup error worth stopping for.
                        fail("accept4");
                    }
                    // Without EPOLLIN a peer that sends data wakes nothing; only its close does.
                    epoll_event clientEvent {};
                    clientEvent.events = EPOLLRDHUP | EPOLLET;
                    clientEvent.data.fd = client;
                    epoll_ctl(epollFd, EPOLL_CTL_ADD, client, &clientEvent);
                    connections.add(client);
                    sendText(client, open ? openText : closedText);
                }
            } else if (fd == sigFd) {
                signalfd_siginfo info;
                while (read(sigFd, &info, sizeof info) == sizeof info) {
                    if (info.ssi_signo == SIGUSR1) {
                        open = !open;
                        const std::string_view text = open ? openText : closedText;
                        for (int client : connections.fds)
                            sendText(client, text);
                    } else {
                        for (int client : connections.fds)
                            close(client);
                        return 0;
                    }
                }
            } else {
                // Closing drops the descriptor from the epoll set as well.
                connections.remove(fd);
                close(fd);
            }
        }
    }
}
