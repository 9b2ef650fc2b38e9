#pragma once

#include <string>

namespace hux::aws::host {

// The summary of the EC2 instance that the CloudWatch monitor hands to start-up, which keeps
// the non-empty values as host variables.
struct AWSHostInfo {
  std::string AccountID;
  std::string Region;
  std::string Instance;  // not filled by this agent
  std::string InstanceType;
  std::string CwNamespace;  // not filled by this agent
  bool Cluster = false;
};

}  // namespace hux::aws::host
