#pragma once

// What the tests of the agent's EC2 tasks share: the instance's metadata documents and a
// fixture over the shared moto.

#include <map>
#include <string>

#include "aws_test_support.h"

namespace hux::aws::testing {

// The instance-metadata documents of instance `id`; `withRegion` false leaves the region out
// of the identity document.
inline std::map<std::string, std::string> instance(const std::string& id, bool withRegion = true) {
  std::string doc = Fixture("instance_identity_document.json");
  doc.replace(doc.find("i-1234567890abcdef0"), 19, id);
  // moto keeps its data per region: the instance lives where moto_peer.py made it.
  doc.replace(doc.find("\"us-west-2\""), 11, withRegion ? "\"us-east-1\"" : "\"\"");
  return {{"meta-data/instance-id", id},
          {"dynamic/instance-identity/document", doc},
          {"meta-data/placement/availability-zone", "us-east-1a"},
          {"meta-data/iam/info", Fixture("iam_info.json")}};
}

// Without AWS_REGION: the region comes from the instance's identity document.
class MonitorTest : public MotoFixture {
 protected:
  TestEnv::Vars vars(const std::string& imds) const {
    TestEnv::Vars v = motoVars();
    v.erase("AWS_REGION");
    v["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = imds;
    return v;
  }
};

}  // namespace hux::aws::testing
