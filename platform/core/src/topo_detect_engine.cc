/*
 * Topology discovery over framed connections. A DetectServer thread accepts exactly rankSize
 * agents, each announcing itself in a HELLO frame, then orders them into ranks with AssignRanks.
 * It sends each agent a TABLE frame with its own rank, waits for a DONE frame from every agent,
 * then sends COMPLETE to all. On the agent side, DetectAgent::Join sends HELLO and takes back
 * TABLE or REJECT, and Complete sends DONE and waits for COMPLETE. Stop writes to the wake_
 * descriptor so that blocked polls, sends and receives break off. Result and TakeConnections read
 * what Finish stored under mutex_ when Run ended.
 */
#include "topo_detect_engine.h"

#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <nlohmann/json.hpp>

#include "log/plat_log.h"

namespace pelk {
namespace topo_detect {

namespace {

using nlohmann::json;

// Sort key of a host address: family first, then the address bytes in network order,
// so 127.0.0.2 orders before 127.0.0.10.  Text that does not parse orders last.
std::array<unsigned char, 17> AddressKey(const std::string &ip) {
    // Byte 0 is the family, 0 for IPv4 and 1 for IPv6, so every IPv4 address sorts before every
    // IPv6 one. IPv4 fills only bytes 1 to 4 and leaves the rest zero.
    std::array<unsigned char, 17> key{};
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
        key[0] = 0;
        std::memcpy(&key[1], &v4, sizeof(v4));
    } else if (inet_pton(AF_INET6, ip.c_str(), &v6) == 1) {
        key[0] = 1;
        std::memcpy(&key[1], &v6, sizeof(v6));
    } else {
        // A key of all 0xFF compares above every parsed key, because a parsed key has 0 or 1 in
        // byte 0.
        key.fill(0xFF);
    }
    return key;
}

template <typename T>
bool ReadField(const json &j, const char *name, T &out) {
    auto it = j.find(name);
    if (it == j.end()) {
        return false;
    }
    try {
        // A type mismatch makes get throw; the catch turns that into false, with out not assigned.
        out = it->get<T>();
    } catch (const json::exception &) {
        return false;
    }
    return true;
}

}  // namespace

// The field names here must match those read by DecodeAgent.
std::string EncodeAgent(const AgentInfo &info) {
    json j;
    j["identifier"] = info.identifier;
    j["host_ip"] = info.hostIp;
    j["device_phy_id"] = info.devicePhyId;
    j["logic_dev_id"] = info.logicDevId;
    return j.dump();
}

bool DecodeAgent(const std::string &text, AgentInfo &info) {
    const json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        return false;
    }
    // Fields are read in order and stop at the first failure, so info may already hold some new
    // fields when this returns false.
    return ReadField(j, "identifier", info.identifier) && ReadField(j, "host_ip", info.hostIp) &&
           ReadField(j, "device_phy_id", info.devicePhyId) &&
           ReadField(j, "logic_dev_id", info.logicDevId);
}

// Every agent receives the same ranks; only my_rank differs between them.
std::string EncodeTable(uint32_t rankId, const ClusterInfo &cluster) {
    json ranks = json::array();
    for (const auto &r : cluster.ranks) {
        ranks.push_back({{"rank_id", r.rankId},
                         {"host_ip", r.hostIp},
                         {"device_phy_id", r.devicePhyId},
                         {"logic_dev_id", r.logicDevId},
                         {"server_idx", r.serverIdx},
                         {"local_rank", r.localRank}});
    }
    json j;
    j["my_rank"] = rankId;
    j["nic_deploy"] = cluster.nicDeploy;
    j["server_num"] = cluster.serverNum;
    j["ranks"] = std::move(ranks);
    return j.dump();
}

bool DecodeTable(const std::string &text, uint32_t &rankId, ClusterInfo &cluster) {
    const json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        return false;
    }
    ClusterInfo c;
    if (!ReadField(j, "my_rank", rankId) || !ReadField(j, "nic_deploy", c.nicDeploy) ||
        !ReadField(j, "server_num", c.serverNum)) {
        return false;
    }
    auto it = j.find("ranks");
    if (it == j.end() || !it->is_array()) {
        return false;
    }
    for (const auto &e : *it) {
        RankEntry r;
        if (!e.is_object() || !ReadField(e, "rank_id", r.rankId) ||
            !ReadField(e, "host_ip", r.hostIp) || !ReadField(e, "device_phy_id", r.devicePhyId) ||
            !ReadField(e, "logic_dev_id", r.logicDevId) ||
            !ReadField(e, "server_idx", r.serverIdx) || !ReadField(e, "local_rank", r.localRank)) {
            return false;
        }
        // For example, rank ids 0, 1, 3 fail at the third entry.
        if (r.rankId != c.ranks.size()) {
            return false;  // ranks travel in rank order, without gaps
        }
        c.ranks.push_back(std::move(r));
    }
    // my_rank must index a decoded rank, so an empty ranks list always fails.
    if (rankId >= c.ranks.size()) {
        return false;
    }
    cluster = std::move(c);
    return true;
}

ClusterInfo AssignRanks(const std::vector<AgentInfo> &agents, uint32_t nicDeploy,
                        std::vector<uint32_t> &rankOfAgent) {
    std::vector<size_t> order(agents.size());
    for (size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(), [&agents](size_t a, size_t b) {
        const auto ka = AddressKey(agents[a].hostIp);
        const auto kb = AddressKey(agents[b].hostIp);
        if (ka != kb) {
            return ka < kb;
        }
        if (agents[a].devicePhyId != agents[b].devicePhyId) {
            return agents[a].devicePhyId < agents[b].devicePhyId;
        }
        return agents[a].logicDevId < agents[b].logicDevId;
    });
    ClusterInfo cluster;
    cluster.nicDeploy = nicDeploy;
    rankOfAgent.assign(agents.size(), 0);
    uint32_t serverIdx = 0;
    uint32_t localRank = 0;
    for (size_t pos = 0; pos < order.size(); ++pos) {
        const AgentInfo &a = agents[order[pos]];
        if (pos > 0) {
            if (a.hostIp != agents[order[pos - 1]].hostIp) {
                ++serverIdx;
                localRank = 0;
            } else {
                ++localRank;
            }
        }
        RankEntry r;
        r.rankId = static_cast<uint32_t>(pos);
        r.hostIp = a.hostIp;
        r.devicePhyId = a.devicePhyId;
        r.logicDevId = a.logicDevId;
        r.serverIdx = serverIdx;
        r.localRank = localRank;
        cluster.ranks.push_back(r);
        rankOfAgent[order[pos]] = r.rankId;
    }
    // The last server index plus one, or 0 when there are no agents.
    cluster.serverNum = agents.empty() ? 0 : serverIdx + 1;
    return cluster;
}

DetectServer::~DetectServer() {
    Stop();
}

PelkResult DetectServer::Start(const ServerConfig &config) {
    // Only one run at a time per object: Start fails while a thread or a listener exists.
    if (thread_.joinable() || listen_.Valid()) {
        return PELK_E_NOT_READY;
    }
    if (config.rankSize == 0) {
        PLAT_ERROR("[TopoDetect][Server]rankSize is 0");
        return PELK_E_BAD_PARAM;
    }
    // Stop and every wait in the server thread depend on wake_ to be interrupted, so the server
    // does not start without it.
    if (!wake_.Valid()) {
        return PELK_E_SYS_FUNC;
    }
    const PelkResult ret = ListenOn(config.ip, config.port, listen_);
    if (ret != PELK_OK) {
        PLAT_ERROR("[TopoDetect][Server]listen on ip[%s] port[%u] failed, ret[%d]",
                   config.ip.c_str(), config.port, ret);
        return ret;
    }
    // config_ is written before the thread starts, and the thread reads it without the mutex.
    config_ = config;
    PLAT_INFO("[TopoDetect][Server]listening on ip[%s] port[%u], expecting %u agents",
              config.ip.c_str(), config.port, config.rankSize);
    try {
        thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error &) {
        // Closing the listener on a failed thread start lets a later Start try again.
        listen_.Reset();
        return PELK_E_SYS_FUNC;
    }
    return PELK_OK;
}

// stopping_ is set under mutex_, and the wake signal is skipped once completing_ is set, so the
// final COMPLETE sends are not broken off. join waits for Run to reach Finish either way.
void DetectServer::Stop() {
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            if (!completing_) {
                wake_.Signal();
            }
        }
        thread_.join();
    }
    listen_.Reset();
}

// Waits for the thread without signalling it, so Collect runs until it has all agents, times out
// or fails.
void DetectServer::Join() {
    if (thread_.joinable()) {
        thread_.join();
    }
}

PelkResult DetectServer::Result() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return result_;
}

// kept_ is filled only when Run ends, and only on success with keepConnections. Keys are rank ids.
std::map<uint32_t, Fd> DetectServer::TakeConnections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(kept_);
}

// Result and connections are published together under one lock.
void DetectServer::Finish(PelkResult result, std::map<uint32_t, Fd> conns) {
    std::lock_guard<std::mutex> lock(mutex_);
    result_ = result;
    kept_ = std::move(conns);
}

void DetectServer::Run() {
    std::vector<std::pair<Fd, AgentInfo>> agents;
    std::vector<uint32_t> rankOf;
    const PelkResult ret = Serve(agents, rankOf);
    std::map<uint32_t, Fd> conns;
    if (ret == PELK_OK && config_.keepConnections) {
        for (size_t i = 0; i < agents.size(); ++i) {
            // agents[i] and rankOf[i] match, because AssignRanks received the infos in agents
            // order.
            conns[rankOf[i]] = std::move(agents[i].first);
        }
    }
    // PELK_E_RETRY is the stop path and is not logged as an error.
    if (ret != PELK_OK && ret != PELK_E_RETRY) {
        PLAT_ERROR("[TopoDetect][Server]discovery failed, ret[%d]", ret);
    }
    // Without keepConnections every agent connection closes here.
    Finish(ret, std::move(conns));
}

PelkResult DetectServer::Collect(std::vector<std::pair<Fd, AgentInfo>> &agents,
                                 Clock::time_point deadline) {
    std::vector<Fd> pending;  // accepted, announcement not read yet
    // Runs until rankSize agents are accepted. Refused or broken connections do not count.
    while (agents.size() < config_.rankSize) {
        std::vector<pollfd> fds;
        // Layout: index 0 is wake, index 1 is the listener, and index 2 onwards are the pending
        // connections in pending order. The fds[i + 2] lookup below depends on this order.
        fds.push_back({wake_.ReadFd(), POLLIN, 0});
        fds.push_back({listen_.Get(), POLLIN, 0});
        for (const auto &p : pending) {
            fds.push_back({p.Get(), POLLIN, 0});
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // The deadline is checked every round, even when connections keep arriving.
        if (left <= 0) {
            PLAT_ERROR("[TopoDetect][Server]time out: %zu of %u agents arrived", agents.size(),
                       config_.rankSize);
            return PELK_E_NET;
        }
        // Each poll lasts at most 1000 ms, so the deadline is checked again at least once a
        // second. A timeout or a poll error simply starts a new round.
        const int rc =
            poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left, 1000)));
        if (rc <= 0) {
            continue;
        }
        // A wake signal wins over anything else ready in the same round.
        if ((fds[0].revents & POLLIN) != 0) {
            return PELK_E_RETRY;
        }
        // Announcements first: a connection whose peer already wrote is read now.
        std::vector<Fd> still;
        for (size_t i = 0; i < pending.size(); ++i) {
            // Any event counts, including hang-up or error, and those then fail in RecvFrame and
            // are dropped.
            if (fds[i + 2].revents == 0) {
                still.push_back(std::move(pending[i]));
                continue;
            }
            Fd conn = std::move(pending[i]);
            uint32_t type = 0;
            std::string payload;
            // The peer has written: the frame is read with a short bound of its own so
            // that one slow peer cannot hold the server past its deadline.
            const auto frameDeadline = std::min(deadline, Clock::now() + std::chrono::seconds(5));
            if (RecvFrame(conn.Get(), type, payload, frameDeadline, wake_.ReadFd()) != PELK_OK) {
                continue;  // closed or garbage: dropped
            }
            AgentInfo info;
            if (type != FRAME_HELLO || !DecodeAgent(payload, info)) {
                PLAT_WARNING("[TopoDetect][Server]dropped a connection with a bad announcement");
                continue;
            }
            std::string reason;
            // Several announcements can be read in one round, so agents may fill up partway
            // through it; later announcers in that round get "cluster full".
            if (info.identifier != config_.identifier) {
                reason = "identifier mismatch";
            } else if (agents.size() >= config_.rankSize) {
                reason = "cluster full";
            } else {
                // The same host, physical and logical device twice is refused, while the same host
                // with another device is allowed.
                for (const auto &a : agents) {
                    if (a.second.hostIp == info.hostIp &&
                        a.second.devicePhyId == info.devicePhyId &&
                        a.second.logicDevId == info.logicDevId) {
                        reason = "device announced twice";
                    }
                }
            }
            if (!reason.empty()) {
                PLAT_WARNING("[TopoDetect][Server]refused agent host[%s] device[%d]: %s",
                             info.hostIp.c_str(), info.devicePhyId, reason.c_str());
                (void)SendFrame(conn.Get(), FRAME_REJECT, reason, frameDeadline, wake_.ReadFd());
                continue;
            }
            PLAT_INFO("[TopoDetect][Server]agent %zu of %u: host[%s] device[%d]", agents.size() + 1,
                      config_.rankSize, info.hostIp.c_str(), info.devicePhyId);
            agents.emplace_back(std::move(conn), std::move(info));
        }
        pending = std::move(still);
        // At most one new connection is accepted per round, and only while there is room.
        if (agents.size() < config_.rankSize && (fds[1].revents & POLLIN) != 0) {
            Fd conn;
            if (AcceptUntil(listen_.Get(), Clock::now(), -1, conn) == PELK_OK) {
                pending.push_back(std::move(conn));
            }
        }
    }
    // Exactly rankSize agents: later connections are refused by the closed socket.
    listen_.Reset();
    // Connections that never announced get a REJECT with an immediate deadline.
    for (auto &p : pending) {
        (void)SendFrame(p.Get(), FRAME_REJECT, "cluster full", Clock::now(), -1);
    }
    return PELK_OK;
}

PelkResult DetectServer::Serve(std::vector<std::pair<Fd, AgentInfo>> &agents,
                               std::vector<uint32_t> &rankOf) {
    // One deadline covers collecting agents, sending tables and waiting for DONE frames.
    const auto deadline = Clock::now() + config_.timeout;
    PelkResult ret = Collect(agents, deadline);
    if (ret != PELK_OK) {
        return ret;
    }
    std::vector<AgentInfo> infos;
    for (auto &a : agents) {
        infos.push_back(a.second);
    }
    const ClusterInfo cluster = AssignRanks(infos, config_.nicDeploy, rankOf);
    for (size_t i = 0; i < agents.size(); ++i) {
        ret = SendFrame(agents[i].first.Get(), FRAME_TABLE, EncodeTable(rankOf[i], cluster),
                        deadline, wake_.ReadFd());
        if (ret != PELK_OK) {
            return ret;
        }
    }
    // DONE frames are read in agent order. Any other frame type fails the whole discovery with
    // PELK_E_NET.
    for (auto &a : agents) {
        uint32_t type = 0;
        std::string payload;
        ret = RecvFrame(a.first.Get(), type, payload, deadline, wake_.ReadFd());
        if (ret != PELK_OK) {
            return ret;
        }
        if (type != FRAME_DONE) {
            return PELK_E_NET;
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Checked under the lock Stop takes. Either Stop sees completing_ and skips the wake
        // signal, or this sees stopping_ and returns PELK_E_RETRY before any COMPLETE is sent.
        if (stopping_) {
            return PELK_E_RETRY;
        }
        completing_ = true;
    }
    // From here on the sends are not broken off: every agent gets its completion.
    for (auto &a : agents) {
        // -1 as the wake descriptor means the send cannot be interrupted. A send failure still
        // returns early and skips the remaining agents.
        ret = SendFrame(a.first.Get(), FRAME_COMPLETE, std::string(), deadline, -1);
        if (ret != PELK_OK) {
            return ret;
        }
    }
    PLAT_INFO("[TopoDetect][Server]discovery of %zu agents complete", agents.size());
    return PELK_OK;
}

PelkResult DetectAgent::Join(const std::string &masterIp, uint16_t port, const AgentInfo &self,
                             Clock::duration timeout) {
    // joined_ is set only on success, so a failed Join can be retried on the same object.
    if (joined_) {
        return PELK_E_NOT_READY;
    }
    const auto deadline = Clock::now() + timeout;
    // One deadline covers the connect, the HELLO and the reply.
    PelkResult ret = ConnectUntil(masterIp, port, deadline, -1, conn_);
    if (ret != PELK_OK) {
        PLAT_ERROR("[TopoDetect][Agent]cannot reach the master ip[%s] port[%u], ret[%d]",
                   masterIp.c_str(), port, ret);
        return ret;
    }
    ret = SendFrame(conn_.Get(), FRAME_HELLO, EncodeAgent(self), deadline, -1);
    uint32_t type = 0;
    std::string payload;
    if (ret == PELK_OK) {
        ret = RecvFrame(conn_.Get(), type, payload, deadline, -1);
    }
    if (ret != PELK_OK) {
        PLAT_ERROR("[TopoDetect][Agent]no cluster from the master ip[%s] port[%u], ret[%d]",
                   masterIp.c_str(), port, ret);
        conn_.Reset();
        return ret;
    }
    // A rejection maps to PELK_E_BAD_PARAM, and any other bad reply maps to PELK_E_NET.
    if (type == FRAME_REJECT) {
        PLAT_ERROR("[TopoDetect][Agent]refused by the master: %s", payload.c_str());
        conn_.Reset();
        return PELK_E_BAD_PARAM;
    }
    // cluster_ is replaced only when decoding succeeds, but rankId_ may already be overwritten by
    // a failed decode.
    if (type != FRAME_TABLE || !DecodeTable(payload, rankId_, cluster_)) {
        PLAT_ERROR("[TopoDetect][Agent]bad cluster description from the master");
        conn_.Reset();
        return PELK_E_NET;
    }
    joined_ = true;
    return PELK_OK;
}

PelkResult DetectAgent::Complete(Clock::duration timeout) {
    // A failed Complete resets conn_, so calling it again returns PELK_E_NOT_READY.
    if (!joined_ || !conn_.Valid()) {
        return PELK_E_NOT_READY;
    }
    const auto deadline = Clock::now() + timeout;
    PelkResult ret = SendFrame(conn_.Get(), FRAME_DONE, std::string(), deadline, -1);
    uint32_t type = 0;
    std::string payload;
    if (ret == PELK_OK) {
        ret = RecvFrame(conn_.Get(), type, payload, deadline, -1);
    }
    if (ret == PELK_OK && type != FRAME_COMPLETE) {
        ret = PELK_E_NET;
    }
    if (ret != PELK_OK) {
        PLAT_ERROR("[TopoDetect][Agent]discovery did not complete, ret[%d]", ret);
        conn_.Reset();
    }
    return ret;
}

uint16_t DetectAgent::LocalPort() const {
    // 0 when there is no open connection.
    return conn_.Valid() ? topo_detect::LocalPort(conn_.Get()) : 0;
}

}  // namespace topo_detect
}  // namespace pelk
