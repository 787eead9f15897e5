// Merge pairs in one block of text; see merge_list.h.
#include "tokenizer/models/merge_list.h"

#include <limits>
#include <stdexcept>

namespace qv::tokenizer {

void MergeList::add(std::string_view left, std::string_view right) {
  // Lengths are 32-bit; the loader turns this into a load error.
  constexpr std::size_t kLongest = std::numeric_limits<std::uint32_t>::max();
  if (left.size() > kLongest || right.size() > kLongest) throw std::length_error("merge token longer than 4 GiB");
  entries_.push_back(Entry{text_.size(), static_cast<std::uint32_t>(left.size()),
                           static_cast<std::uint32_t>(right.size())});
  text_.append(left);
  text_.append(right);
}

}  // namespace qv::tokenizer
