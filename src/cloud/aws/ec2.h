#pragma once

// EC2 DescribeTags (Query protocol, XML answer).

#include <string>
#include <vector>

#include "cloud/aws/service.h"
#include "runtime/result.h"

namespace hux::aws {

struct TagDescription {
  std::string Key;
  std::string ResourceID;
  std::string ResourceType;
  std::string Value;
};

struct DescribeTagsOutput {
  std::vector<TagDescription> Tags;
  std::string NextToken;
};

// The tags of the resources that `filterName` = one of `values` selects, every page.
runtime::Result<std::vector<TagDescription>> DescribeTags(Session& s,
                                                          const std::string& filterName,
                                                          const std::vector<std::string>& values);

runtime::Result<DescribeTagsOutput> ParseDescribeTags(const std::string& xml);

}  // namespace hux::aws
