// The dashboard page: HTML with its style and script inline, so that qvctl serves everything the
// page needs and a browser on the line fetches nothing from elsewhere.
#pragma once

namespace dashboard {

const char* PageHtml();

}  // namespace dashboard
