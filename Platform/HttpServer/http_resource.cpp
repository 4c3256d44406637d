/*
 * Supplies the default answer that the per-method render calls fall back on.
 */
#include "http_resource.h"

namespace httpserver {

std::shared_ptr<http_response> http_resource::render(const http_request&) {
  return std::make_shared<http_response>("", 200, "text/plain");
}

}  // namespace httpserver
