// What kind of machine and device the process runs on.
//
// Settings, read once per process:
//   PELK_NORA_P_DEVICE   "1": the local device belongs to the Nora P family (default no)
//   PELK_GENERAL_SERVER  "1": the node is a general server without devices (default no)
// Tests override them through infra_testing (testing/).
#ifndef PELK_PLATFORM_INFRA_DEVICE_FAMILY_H
#define PELK_PLATFORM_INFRA_DEVICE_FAMILY_H

// True when the local device belongs to the Nora P family.  Never fails.
bool IsNoraPDevice();

// True when the node is a general server.  Never fails.
bool IsGeneralServer();

#endif
