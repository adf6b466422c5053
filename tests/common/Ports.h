#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

// Test ports come from below the kernel's ephemeral range (32768-60999): a port
// from a bind to 0 lies inside it, where another program's outgoing connection
// can take it before the process the test hands it to binds it.
constexpr uint16_t FirstTestPort = 20000;
constexpr uint16_t LastTestPort = 32767;

// Binds the socket to a free test port on the address; the port, or 0 when
// none could be had.
inline uint16_t BindTestPort(int socketFd, in_addr_t address)
{
    static std::mt19937 random { std::random_device {}() };
    std::uniform_int_distribution<int> ports(FirstTestPort, LastTestPort);
    for (int attempt = 0; attempt < 200; ++attempt) {
        sockaddr_in socketAddress {};
        socketAddress.sin_family = AF_INET;
        socketAddress.sin_addr.s_addr = address;
        socketAddress.sin_port = htons(uint16_t(ports(random)));
        if (bind(socketFd, reinterpret_cast<sockaddr*>(&socketAddress), sizeof socketAddress) == 0)
            return ntohs(socketAddress.sin_port);
    }
    return 0;
}

// A test port that no socket held a moment ago, on any address.
inline uint16_t FreePort()
{
    const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const uint16_t port = BindTestPort(probe, htonl(INADDR_ANY));
    close(probe);
    return port;
}
