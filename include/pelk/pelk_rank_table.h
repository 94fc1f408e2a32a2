// The rank table as the core library parses it, and the key texts of the rank-table
// text.  Plain values: each record owns its texts, addresses and lists.
#ifndef PELK_INCLUDE_PELK_RANK_TABLE_H
#define PELK_INCLUDE_PELK_RANK_TABLE_H

#include <cstdint>
#include <string>
#include <vector>

#include "pelk/pelk_ip_address.h"
#include "pelk/pelk_types.h"

namespace pelk {

constexpr uint32_t PELK_INVALID_U32 = 0xFFFFFFFFU;
// Port value meaning "no port" in rank-table records.
constexpr uint32_t PELK_RANK_TABLE_NO_PORT = 65536U;

// One rank's device.
struct tagDeviceInfo {
    int32_t devicePhyId = HOST_DEVICE_ID;  // -1: a host rank without a device
    uint32_t spareWord0 = 5;
    std::vector<PelkIpAddress> deviceIp;  // the device's NIC addresses
    std::vector<PelkIpAddress> spareIpList;
    PelkIpAddress spareIp;
    uint32_t port = PELK_RANK_TABLE_NO_PORT;  // 0 and 65536: no port (default 16666 applies)
    uint32_t sparePort0 = PELK_RANK_TABLE_NO_PORT;
    uint32_t sparePort1 = PELK_RANK_TABLE_NO_PORT;
};

// One rank of the table.
struct tagRankInfo {
    uint32_t rankId = PELK_INVALID_U32;
    uint32_t localRank = PELK_INVALID_U32;
    std::string serverId;
    uint32_t serverIdx = PELK_INVALID_U32;  // all ones: invalid
    uint32_t superDeviceId = PELK_INVALID_U32;
    std::string superPodId;
    uint32_t spareWord0 = PELK_INVALID_U32;
    PelkIpAddress hostIp;
    uint32_t hostPort = PELK_RANK_TABLE_NO_PORT;
    uint32_t spareWord1 = PELK_INVALID_U32;
    uint32_t spareWord2 = PELK_INVALID_U32;
    std::string spareText0;
    std::string spareText1;
    tagDeviceInfo deviceInfo;
    std::vector<uint64_t> spareEntryList;
    uint32_t spareWord3 = PELK_INVALID_U32;
};

// One network interface of a server.  Values come from the parser.
struct tagNetworkInfo {
    std::string nicName;
    PelkIpAddress spareIp0;
    uint32_t spareWord0 = 0;
    PelkIpAddress spareIp1;
    uint32_t spareWord1 = 0;
};

// One server of the table.  Values come from the parser.
struct tagServerInfo {
    std::string serverId;
    std::vector<tagNetworkInfo> networkInfoList;
};

// The whole table.
struct tagRankTable {
    uint32_t deviceNum = 0;
    uint32_t serverNum = 0;
    uint32_t spareWord0 = 0;
    uint32_t spareWord1 = 0;
    NICDeployment nicDeploy = NIC_DEPLOYMENT_DEVICE;
    uint32_t spareWord2 = 0;
    std::vector<std::string> spareTextList;
    uint32_t rankNum = 0;
    std::vector<tagRankInfo> rankList;  // one entry per rank, in the parser's order
    std::vector<tagServerInfo> serverList;
    std::string collectiveId;
    std::string spareText0;
    std::string spareText1;
};

// Key texts of the rank-table text.
inline constexpr char PROP_STEP[] = "step";
inline constexpr char PROP_RANK_NUM[] = "rank_num";
inline constexpr char PROP_DEV_NUM[] = "device_num";
inline constexpr char PROP_SRV_NUM[] = "server_num";
inline constexpr char PROP_DEV_INFO[] = "dev_info";
inline constexpr char PROP_RANK_LIST[] = "rank_list";
inline constexpr char PROP_RANK_ID[] = "rank_id";
inline constexpr char PROP_DEST_RANK[] = "dest_rank";
inline constexpr char PROP_SERVER_ID[] = "server_id";
inline constexpr char PROP_SERVER_LIST[] = "server_list";
inline constexpr char PROP_DEV_ID[] = "device_id";
inline constexpr char PROP_DEV_TYPE[] = "device_type";
inline constexpr char PROP_DEV_IP[] = "device_ip";
inline constexpr char PROP_DEV_NIC_PORT[] = "device_port";
inline constexpr char PROP_DEV_VNIC_PORT[] = "device_vnic_port";
inline constexpr char PROP_BACKUP_DEV_PORT[] = "backup_device_port";
inline constexpr char PROP_BACKUP_DEV_IP[] = "backup_device_ip";
inline constexpr char PROP_HOST_IP[] = "host_ip";
inline constexpr char PROP_DEPLOY_MODE[] = "deploy_mode";
inline constexpr char PROP_TRANS_INFO[] = "trans_info";
inline constexpr char PROP_TRANS_TYPE[] = "trans_type";
inline constexpr char PROP_SERVER_COUNT[] = "server_count";
inline constexpr char PROP_DEVICE[] = "device";
inline constexpr char PROP_STATUS[] = "status";
inline constexpr char PROP_VERSION[] = "version";
inline constexpr char PROP_SUPER_POD_LIST[] = "super_pod_list";
inline constexpr char PROP_SUPER_POD_ID[] = "super_pod_id";
inline constexpr char PROP_SUPER_DEVICE_ID[] = "super_device_id";
inline constexpr char PROP_SUPER_POD_NUM[] = "super_pod_num";
inline constexpr char PROP_NETWORK_INFO_LIST[] = "network_info_list";
inline constexpr char PROP_NETWORK_ETHNAME[] = "eth_name";
inline constexpr char PROP_NETWORK_IPADDR[] = "ip_addr";
inline constexpr char PROP_NETWORK_NETWORKPORT[] = "network_port";
inline constexpr char PROP_NETWORK_REFIP[] = "ref_ip";
inline constexpr char PROP_NETWORK_PLANEID[] = "plane_id";

}  // namespace pelk

#endif
