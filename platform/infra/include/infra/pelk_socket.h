// A connected socket handed from one owner to another (for instance the connections a
// master-address discovery leaves open).  The object owns the descriptor and closes it
// when it is destroyed.
#ifndef PELK_PLATFORM_INFRA_PELK_SOCKET_H
#define PELK_PLATFORM_INFRA_PELK_SOCKET_H

namespace pelk {

class PelkSocket {
public:
    // Takes over `fd` (a connected socket); -1 makes an empty socket.
    explicit PelkSocket(int fd) : fd_(fd) {}
    ~PelkSocket();
    PelkSocket(const PelkSocket &) = delete;
    PelkSocket &operator=(const PelkSocket &) = delete;

    // The descriptor (-1 for an empty socket); it stays owned by this object.
    int Fd() const { return fd_; }
    // True while the peer has not closed the connection (a read would not answer end).
    bool IsConnected() const;

private:
    int fd_;
};

}  // namespace pelk

#endif
