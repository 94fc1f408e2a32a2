// Parsing and formatting of PelkIpAddress: the two setters its constructors call.
#include <arpa/inet.h>
#include <net/if.h>

#include <cctype>
#include <cstdlib>
#include <string>

#include "log/plat_log.h"
#include "pelk/pelk_ip_address.h"

namespace pelk {
namespace {

// Longest input text echoed into a log line.
constexpr int LOGGED_TEXT_MAX = 64;

// Builds the text form with inet_ntop; AF_INET reads addr, and any other family reads addr6.
bool FormatAddress(int family, const PelkInAddr &address, std::string &text) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void *src = (family == AF_INET) ? static_cast<const void *>(&address.addr)
                                          : static_cast<const void *>(&address.addr6);
    if (inet_ntop(family, src, buf, sizeof(buf)) == nullptr) {
        return false;
    }
    text = buf;
    return true;
}

bool AllDigits(const std::string &s) {
    for (char c : s) {
        if (std::isdigit(static_cast<unsigned char>(c)) == 0) {
            return false;
        }
    }
    // An empty string is not all digits, so an empty qualifier never reads as a number.
    return !s.empty();
}

// Numeric scope id of an IPv6 qualifier: digits as a number, else the interface index
// (0 when no such interface exists here).
uint32_t ScopeId(const std::string &qualifier) {
    // A qualifier of "3" gives scope 3, while "eth0" gives that interface's index.
    if (AllDigits(qualifier)) {
        return static_cast<uint32_t>(std::strtoul(qualifier.c_str(), nullptr, 10));
    }
    return if_nametoindex(qualifier.c_str());
}

}  // namespace

PelkResult PelkIpAddress::SetBianryAddress(int family, const PelkInAddr &address) {
    // Starting from zero means only the bytes of the chosen family carry over.
    PelkInAddr value = PelkZeroInAddr();
    if (family == AF_INET) {
        value.addr = address.addr;
    } else if (family == AF_INET6) {
        value.addr6 = address.addr6;
    } else {
        *this = PelkIpAddress();
        PLAT_ERROR("[PelkIpAddress][SetBianryAddress]family[%d] is not supported", family);
        return PELK_E_BAD_PARAM;
    }
    std::string text;
    if (!FormatAddress(family, value, text)) {
        *this = PelkIpAddress();
        return PELK_E_BAD_PARAM;
    }
    binaryAddr_ = value;
    family_ = family;
    // A binary address has no scope, so the qualifier and aux value are cleared.
    qualifier_.clear();
    auxValue_ = 0;
    readableIp_ = text;
    readableAddr_ = text;
    return PELK_OK;
}

PelkResult PelkIpAddress::SetReadableAddress(const std::string &address) {
    PelkInAddr value = PelkZeroInAddr();
    int family = AF_UNSPEC;
    std::string qualifier;
    // IPv4 is tried on the whole text first, so any text containing '%' can only succeed as IPv6.
    if (inet_pton(AF_INET, address.c_str(), &value.addr) == 1) {
        family = AF_INET;
    } else {
        // "fe80::1%eth0" splits into ip "fe80::1" and qualifier "eth0"; "fe80::1%" fails because
        // its qualifier is empty.
        const size_t pct = address.find('%');
        const std::string ip = address.substr(0, pct);
        if (pct != std::string::npos) {
            qualifier = address.substr(pct + 1);
        }
        const bool scopeOk = pct == std::string::npos || !qualifier.empty();
        // An embedded NUL is rejected, because c_str() would cut the text short and only its
        // prefix would be parsed.
        if (scopeOk && address.find('\0') == std::string::npos &&
            inet_pton(AF_INET6, ip.c_str(), &value.addr6) == 1) {
            family = AF_INET6;
        }
    }
    std::string text;
    if (family == AF_UNSPEC || address.find('\0') != std::string::npos ||
        !FormatAddress(family, value, text)) {
        *this = PelkIpAddress();
        // Logs at most LOGGED_TEXT_MAX characters of the input.
        PLAT_ERROR("[PelkIpAddress][SetReadableAddress]address[%.*s] is invalid", LOGGED_TEXT_MAX,
                   address.c_str());
        return PELK_E_BAD_PARAM;
    }
    binaryAddr_ = value;
    family_ = family;
    qualifier_ = qualifier;
    auxValue_ = qualifier.empty() ? 0 : ScopeId(qualifier);
    // readableIp_ holds inet_ntop's canonical form ("FE80::0001" becomes "fe80::1"), and
    // readableAddr_ adds "%qualifier" back.
    readableIp_ = text;
    readableAddr_ = qualifier.empty() ? text : text + "%" + qualifier;
    return PELK_OK;
}

}  // namespace pelk
