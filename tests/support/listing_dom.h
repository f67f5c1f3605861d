// The listing page read the straightforward way: a whole document tree first,
// then json_read's field readers over it. The streaming decoder must give the
// same records and the same errors; tests compare the two, and the listing
// benchmark measures what the stream saves.
#pragma once

#include <string_view>

#include "list_page.h"
#include "result.h"

namespace dorv::testing {

Result<listResponse> decodeListResponseWithTree(std::string_view body);

}  // namespace dorv::testing
