#pragma once

// The parameter store of AWS Systems Manager as an option source of the registry.

#include <memory>

#include "cloud/aws/service.h"
#include "config/parameter_store.h"

namespace hux::aws {

class SsmParameterStore final : public config::ParameterStoreClient {
 public:
  explicit SsmParameterStore(std::unique_ptr<Session> session) : session_(std::move(session)) {}

  // config::ParameterStoreClient. Errors read "parameter store <path>: <cause>".
  runtime::Result<Page> GetParametersByPath(const std::string& path, bool withDecryption,
                                            const std::optional<std::string>& nextToken) override;

 private:
  std::unique_ptr<Session> session_;
};

// The page of a GetParametersByPath answer (JSON 1.1); "unexpected EOF" for an empty one.
runtime::Result<config::ParameterStoreClient::Page> ParseGetParametersByPath(
    const std::string& body);

// The factory the registry calls when prefixes are configured: a default session (region
// and credentials as the SDKs find them). Errors read "parameter store: <cause>".
config::ParameterStoreFactory NewParameterStoreFactory(Environment& env);

}  // namespace hux::aws
