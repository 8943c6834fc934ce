// For code that only passes the client along (effect dependencies).
#pragma once

namespace osr::net {
class http_client;
} // namespace osr::net
