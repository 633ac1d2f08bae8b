// Resources carried inside the executable (GResource, under "/brumelo/").
#include <gio/gio.h>

#include "platform/Exceptions.h"
#include "platform/Layout.h"

namespace platform {

// Returns the resource's bytes as a string built from pointer and size, so zero bytes inside
// survive; a missing name throws EResNotFound, and the lookup's own error is discarded.
std::string LoadResource(const std::string& name) {
  const std::string path = "/brumelo/" + name;
  GBytes* bytes = g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!bytes) throw EResNotFound(FromUtf8("Resource " + name + " not found"));
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string result(data, size);
  // The copy above must come first, because data points into the GBytes that this releases.
  g_bytes_unref(bytes);
  return result;
}

}  // namespace platform
