#include "agent/options/identity.h"

namespace hux::agent::options {

// Generated into the build tree (cmake/build_info.cmake, cmake/license_notice.cmake).
extern const std::string_view kBuildDescriptionText;
extern const std::string_view kLicenseNoticeText;

std::string_view BuildDescription() { return kBuildDescriptionText; }
std::string_view LicenseNotice() { return kLicenseNoticeText; }

const std::vector<std::string>& SiblingAgentNames() {
  static const std::vector<std::string> names = {
      "hux-supervisor",    "hux-aggregator",    "hux-os-metrics",    "hux-docdb-control",
      "hux-docdb-metrics", "hux-docdb-query",   "hux-dump",          "hux-es-metrics",
      "hux-es-query",      "hux-mongo-metrics", "hux-mongo-query",   "hux-mssql-metrics",
      "hux-mysql-metrics", "hux-mysql-query",   "hux-pgsql-metrics", "hux-pgsql-query",
      "hux-proc",          "hux-redis-metrics", "hux-redis-query",   "hux-vitess-metrics",
  };
  return names;
}

}  // namespace hux::agent::options
