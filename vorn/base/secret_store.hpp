#pragma once
// The desktop's secret store (a Secret Service on Linux): small secrets kept per service and
// account. Every call fails soft: a store that does not answer reads as empty and refuses writes.

#include <string>
#include <string_view>

namespace vorn {

// The secret of the item with these attributes; empty text when there is none or the store fails.
std::string secret_lookup(std::string_view service, std::string_view account);

// Creates the item, or replaces the secret of the existing item with these attributes, in the
// default collection. `label` is the item's visible name. Returns whether the store succeeded.
bool secret_store(std::string_view service, std::string_view account, std::string_view label,
                  std::string_view secret);

// Deletes every item with these attributes. Returns false only when the store failed.
bool secret_clear(std::string_view service, std::string_view account);

}  // namespace vorn
