// The network address value held by rank tables, per-rank records, links and the
// per-address maps of the network layer.
#ifndef PELK_INCLUDE_PELK_IP_ADDRESS_H
#define PELK_INCLUDE_PELK_IP_ADDRESS_H

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "pelk/pelk_result.h"

namespace pelk {

// Numeric form of an address: an IPv4 address in its first 4 bytes (network byte
// order, as in_addr) or an IPv6 address in all 16 bytes.
union PelkInAddr {
    struct in_addr addr;
    struct in6_addr addr6;
};
static_assert(sizeof(PelkInAddr) == 16, "PelkInAddr is 16 bytes");

// All 16 bytes zero.  (Brace-initialising the union zeroes only its first member.)
inline PelkInAddr PelkZeroInAddr() {
    PelkInAddr a;
    std::memset(&a, 0, sizeof(a));
    return a;
}

// An IPv4 or IPv6 address: numeric form, readable text, family.
//
// The default value, family AF_INET with numeric value 0 and text "0.0.0.0", is "no
// address" (IsInvalid()).  A plain value: copies carry every member, moving copies.
//
// Order: by family; IPv4 addresses by their four stored bytes read as one 32-bit number
// in host byte order; other families by the 16 stored bytes, then by qualifier.
// Equality agrees with the order: same family and, for IPv4, the same four bytes; for
// other families the same 16 bytes and the same qualifier.  Texts never take part.
class PelkIpAddress {
public:
    PelkIpAddress()
        : binaryAddr_(PelkZeroInAddr()), readableIp_("0.0.0.0"), family_(AF_INET), auxValue_(0) {
        readableAddr_ = readableIp_;
    }

    // An IPv4 address from its 32-bit in_addr value (taken as is, no byte-order change).
    explicit PelkIpAddress(unsigned int address)
        : binaryAddr_(PelkZeroInAddr()), family_(0), auxValue_(0) {
        PelkInAddr in = PelkZeroInAddr();
        in.addr.s_addr = address;
        (void)SetBianryAddress(AF_INET, in);
    }

    // An address from its readable text ("10.0.0.1", "fe80::1%eth0").  A text that does
    // not parse leaves "no address" (the setter logs it).
    explicit PelkIpAddress(const std::string &text)
        : binaryAddr_(PelkZeroInAddr()), family_(0), auxValue_(0) {
        (void)SetReadableAddress(text);
    }

    PelkIpAddress(const PelkIpAddress &) = default;
    PelkIpAddress &operator=(const PelkIpAddress &) = default;
    ~PelkIpAddress() = default;

    bool operator<(const PelkIpAddress &other) const {
        if (family_ != other.family_) {
            return family_ < other.family_;
        }
        if (family_ == AF_INET) {
            return binaryAddr_.addr.s_addr < other.binaryAddr_.addr.s_addr;
        }
        const int c = std::memcmp(&binaryAddr_.addr6, &other.binaryAddr_.addr6, sizeof(in6_addr));
        if (c != 0) {
            return c < 0;
        }
        return qualifier_ < other.qualifier_;
    }

    bool operator==(const PelkIpAddress &other) const {
        if (family_ != other.family_) {
            return false;
        }
        if (family_ == AF_INET) {
            return binaryAddr_.addr.s_addr == other.binaryAddr_.addr.s_addr;
        }
        return std::memcmp(&binaryAddr_.addr6, &other.binaryAddr_.addr6, sizeof(in6_addr)) == 0 &&
               qualifier_ == other.qualifier_;
    }
    bool operator!=(const PelkIpAddress &other) const { return !(*this == other); }

    // Setters, defined in include/src: the system and the platform's infra library each
    // build their own copy.
    //
    // SetBianryAddress: family AF_INET or AF_INET6 and the numeric form.  Success: 0, the
    // address holds that family and value and its canonical text.  Failure (any other
    // family): PELK_E_BAD_PARAM, a log line, and the address is "no address".
    PelkResult SetBianryAddress(int family, const PelkInAddr &address);
    // SetReadableAddress: an IPv4 or IPv6 text, IPv6 optionally with "%<scope>".
    // Success: 0, numeric form, family and canonical text (as inet_ntop writes it, with
    // the scope appended); the scope is the qualifier.  Failure (text that does not
    // parse): PELK_E_BAD_PARAM, a log line, and the address is "no address".
    PelkResult SetReadableAddress(const std::string &address);

    // Readable text, for log lines: "10.0.0.1", "fe80::1%eth0".
    const char *GetReadableAddress() const { return readableAddr_.c_str(); }
    // Readable text without the qualifier.
    const char *GetReadableIP() const { return readableIp_.c_str(); }
    const std::string &GetQualifier() const { return qualifier_; }
    int32_t GetFamily() const { return family_; }
    const PelkInAddr &GetBinaryAddress() const { return binaryAddr_; }
    uint32_t GetAuxValue() const { return auxValue_; }
    bool IsIPv6() const { return family_ == AF_INET6; }
    // True for "no address": family AF_INET with numeric value 0.
    bool IsInvalid() const { return family_ == AF_INET && binaryAddr_.addr.s_addr == 0; }

private:
    PelkInAddr binaryAddr_;
    std::string readableAddr_;
    std::string readableIp_;
    std::string qualifier_;
    int32_t family_;
    uint32_t auxValue_;  // IPv6 scope id written by the setters; never compared
};

}  // namespace pelk

#endif
