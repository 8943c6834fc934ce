#pragma once

#include "osr/net/http_client.hpp"

namespace osr::test {

// A client for stores whose tests send nothing over the network: every
// request fails with "offline".
net::http_client& offline_http_client();

} // namespace osr::test
