// The merge list of a BPE model as read from its definition: pairs of token
// texts in rank order, kept in one block of text. A multilingual definition
// lists a quarter of a million merges; two strings apiece cost more to
// allocate and free than the rest of reading them.
//
// Thread safety: const members may run on many threads; filling is
// single-threaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::tokenizer {

class MergeList {
 public:
  void add(std::string_view left, std::string_view right);
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // The views stay valid while the list is neither changed nor moved.
  std::string_view left(std::size_t rank) const {
    const Entry& e = entries_[rank];
    return std::string_view(text_).substr(e.offset, e.left_length);
  }
  std::string_view right(std::size_t rank) const {
    const Entry& e = entries_[rank];
    return std::string_view(text_).substr(e.offset + e.left_length, e.right_length);
  }

 private:
  struct Entry {
    std::size_t offset;  // of the left text in text_; the right one follows it
    std::uint32_t left_length;
    std::uint32_t right_length;
  };
  std::string text_;
  std::vector<Entry> entries_;
};

}  // namespace qv::tokenizer
