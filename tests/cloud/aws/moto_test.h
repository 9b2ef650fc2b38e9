#pragma once

// The fixture of the service calls against moto: its variables, a given secret, and no
// instance metadata service.

#include <string>

#include "aws_test_support.h"

namespace hux::aws::testing {

class MotoTest : public testing::MotoFixture {
 protected:
  TestEnv::Vars vars(const std::string& secret = "") const {
    TestEnv::Vars v = motoVars();
    if (!secret.empty()) {
      v["AWS_SECRET_ACCESS_KEY"] = secret;
    }
    v["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = "http://127.0.0.1:9";
    return v;
  }
};

}  // namespace hux::aws::testing
