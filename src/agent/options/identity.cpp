#include "agent/options/identity.h"

namespace hux::agent::options {

// Generated into the build tree (cmake/build_info.cmake, cmake/license_notice.cmake).
extern const std::string_view kBuildDescriptionText;
extern const std::string_view kLicenseNoticeText;

std::string_view BuildDescription() { return kBuildDescriptionText; }
std::string_view LicenseNotice() { return kLicenseNoticeText; }

}  // namespace hux::agent::options
