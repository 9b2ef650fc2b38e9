#pragma once

// The parameter store source of the registry: parameters named <prefix>/<option>, read with
// one by-path request per prefix (AWS Systems Manager GetParametersByPath). The registry only
// knows this interface; the cloud layer supplies the client.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/result.h"

namespace hux::config {

class ParameterStoreClient {
 public:
  struct Parameter {
    std::optional<std::string> name;   // absent reads as ""
    std::optional<std::string> value;  // absent reads as ""
  };
  struct Page {
    // An absent entry (a null in the reply) is skipped.
    std::vector<std::optional<Parameter>> parameters;
    // Empty or absent: no further page.
    std::optional<std::string> nextToken;
  };

  virtual ~ParameterStoreClient() = default;

  // One GetParametersByPath request: the parameters directly under `path` (not recursive),
  // decrypted by the service when `withDecryption` is set, no page size (the service's
  // default). `nextToken` continues a paged answer. A reply without content is the error
  // "unexpected EOF". Called only from the start-up task.
  virtual runtime::Result<Page> GetParametersByPath(
      const std::string& path, bool withDecryption,
      const std::optional<std::string>& nextToken) = 0;
};

// Creates the client when parameter-store prefixes are configured: region and credentials
// from the environment, the shared configuration files or the instance role. An error ends
// the option parsing; a null client is the error "failed to create ssm client".
using ParameterStoreFactory =
    std::function<runtime::Result<std::unique_ptr<ParameterStoreClient>>()>;

// Reads every comma-separated prefix in order (a "/" is added when missing) and returns
// option name -> value; a name already found under an earlier prefix or page is kept. On a
// request error the map holds what was read before it. With no client nothing is read.
std::pair<std::map<std::string, std::string>, std::optional<runtime::Error>> ReadParameterStore(
    ParameterStoreClient* client, const std::string& prefixList);

}  // namespace hux::config
