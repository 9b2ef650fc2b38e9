#include "cloud/aws/ssm.h"

#include <nlohmann/json.hpp>

#include "text/json_reader.h"

namespace hux::aws {

runtime::Result<config::ParameterStoreClient::Page> ParseGetParametersByPath(
    const std::string& body) {
  if (body.empty()) {
    return runtime::Error("unexpected EOF");
  }
  // Not the reader's error: it would quote a character of the answer, which holds the
  // parameters' values, secrets among them.
  nlohmann::json j;
  if (!text::ReadJson(body, j) || !j.is_object()) {
    return runtime::Error("GetParametersByPath: answer is not a JSON object");
  }
  config::ParameterStoreClient::Page page;
  if (auto it = j.find("Parameters"); it != j.end() && it->is_array()) {
    for (const auto& p : *it) {
      if (!p.is_object()) {
        page.parameters.emplace_back(std::nullopt);
        continue;
      }
      config::ParameterStoreClient::Parameter param;
      if (auto n = p.find("Name"); n != p.end() && n->is_string()) {
        param.name = n->get<std::string>();
      }
      if (auto v = p.find("Value"); v != p.end() && v->is_string()) {
        param.value = v->get<std::string>();
      }
      page.parameters.emplace_back(std::move(param));
    }
  }
  if (auto t = j.find("NextToken"); t != j.end() && t->is_string()) {
    page.nextToken = t->get<std::string>();
  }
  return page;
}

runtime::Result<config::ParameterStoreClient::Page> SsmParameterStore::GetParametersByPath(
    const std::string& path, bool withDecryption, const std::optional<std::string>& nextToken) {
  // Not recursive and no page size: the service's defaults.
  nlohmann::json req = {{"Path", path}, {"WithDecryption", withDecryption}};
  if (nextToken) {
    req["NextToken"] = *nextToken;
  }
  auto body = session_->Json(kSsm, "AmazonSSM.GetParametersByPath", req.dump());
  if (!body) {
    return runtime::Error("parameter store " + path + ": " + body.Err().Message());
  }
  auto page = ParseGetParametersByPath(*body);
  if (!page) {
    return runtime::Error("parameter store " + path + ": " + page.Err().Message());
  }
  return page;
}

config::ParameterStoreFactory NewParameterStoreFactory(Environment& env) {
  return [&env]() -> runtime::Result<std::unique_ptr<config::ParameterStoreClient>> {
    auto session = Session::New(env);
    if (!session) {
      return runtime::Error("parameter store: " + session.Err().Message());
    }
    return std::unique_ptr<config::ParameterStoreClient>(
        std::make_unique<SsmParameterStore>(std::move(*session)));
  };
}

}  // namespace hux::aws
