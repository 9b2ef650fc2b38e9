#include "cloud/aws/ec2.h"

#include <pugixml.hpp>

namespace hux::aws {

runtime::Result<DescribeTagsOutput> ParseDescribeTags(const std::string& xml) {
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size())) {
    return runtime::Error("DescribeTags: answer is not XML");
  }
  pugi::xml_node root = doc.document_element();
  DescribeTagsOutput out;
  out.NextToken = root.child_value("nextToken");
  for (pugi::xml_node item : root.child("tagSet").children("item")) {
    out.Tags.push_back({item.child_value("key"), item.child_value("resourceId"),
                        item.child_value("resourceType"), item.child_value("value")});
  }
  return out;
}

runtime::Result<std::vector<TagDescription>> DescribeTags(Session& s,
                                                          const std::string& filterName,
                                                          const std::vector<std::string>& values) {
  std::vector<TagDescription> all;
  std::string token;
  for (;;) {
    std::vector<std::pair<std::string, std::string>> params{{"Filter.1.Name", filterName}};
    for (std::size_t i = 0; i < values.size(); ++i) {
      params.emplace_back("Filter.1.Value." + std::to_string(i + 1), values[i]);
    }
    if (!token.empty()) {
      params.emplace_back("NextToken", token);
    }
    auto body = s.Query(kEc2, "DescribeTags", params);
    if (!body) {
      return body.Err();
    }
    auto page = ParseDescribeTags(*body);
    if (!page) {
      return page.Err();
    }
    for (auto& t : page->Tags) {
      all.push_back(std::move(t));
    }
    // A repeated token would ask for the same page for ever.
    if (page->NextToken.empty() || page->NextToken == token) {
      return all;
    }
    token = page->NextToken;
  }
}

}  // namespace hux::aws
