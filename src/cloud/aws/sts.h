#pragma once

// STS AssumeRoleWithWebIdentity: temporary keys for a role, in exchange for the token in a
// file (the web identity source of the credential chain).

#include <string>

#include "cloud/aws/credentials.h"
#include "cloud/aws/environment.h"
#include "runtime/result.h"

namespace hux::aws {

// Reads the token from `tokenFile` and asks STS (region from AWS_REGION / AWS_DEFAULT_REGION,
// else the global endpoint) for keys of `roleArn`. The request is unsigned, as STS wants.
runtime::Result<Credentials> AssumeRoleWithWebIdentity(Environment& env,
                                                       const std::string& tokenFile,
                                                       const std::string& roleArn,
                                                       const std::string& sessionName);

// The Credentials element of an AssumeRoleWithWebIdentity answer.
runtime::Result<Credentials> ParseAssumeRoleWithWebIdentity(const std::string& xml);

}  // namespace hux::aws
