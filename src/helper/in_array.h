// Membership test over a list.
#pragma once

namespace helper {

/// True when some element of list equals needle, tested from the first
/// element and stopping at the first equal one; false for an empty list.
/// Example: InArray(std::string("1000"), group_ids) with ids as texts.
template <typename T, typename List>
bool InArray(const T& needle, const List& list) {
  for (const auto& element : list) {
    if (element == needle) return true;
  }
  return false;
}

}  // namespace helper
