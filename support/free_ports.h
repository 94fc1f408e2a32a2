// Whether a port can be bound on an address: the demonstrations, the benchmarks and their
// jobs pick blocks of free ports below the ephemeral range with it before they start
// their processes.
#ifndef PELK_SUPPORT_FREE_PORTS_H
#define PELK_SUPPORT_FREE_PORTS_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace pelk_support {

inline bool CanBind(const std::string &ip, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) == 1 &&
                    bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
    close(fd);
    return ok;
}

}  // namespace pelk_support

#endif
