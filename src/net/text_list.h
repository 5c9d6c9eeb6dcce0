/*
 * Keeps a list of texts as one string plus a list of end offsets, and hands them back as views
 * into that string. Adding a text extends both, and indexing, which iteration also goes through,
 * finds a text's bounds from two neighbouring offsets. Views and iterators own nothing: the list
 * must outlive them, and a later push_back can leave earlier views dangling.
 */
#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

// Texts side by side in one buffer, each found by where it ends. A listing of a million keys
// costs its bytes and one offset a key, without a string object and an allocation per key.
class TextList {
  public:
    class const_iterator {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = std::string_view;

        const_iterator() = default;
        const_iterator(const TextList *list, std::size_t at) : list_(list), at_(at) {}
        std::string_view operator*() const { return (*list_)[at_]; }
        const_iterator &operator++() {
            ++at_;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++at_;
            return before;
        }
        // Compares positions only, so both iterators must come from the same list.
        bool operator==(const const_iterator &other) const { return at_ == other.at_; }
        bool operator!=(const const_iterator &other) const { return at_ != other.at_; }

      private:
        const TextList *list_ = nullptr;
        std::size_t at_ = 0;
    };

    TextList() = default;
    explicit TextList(const std::vector<std::string> &texts) {
        for (const std::string &text : texts) {
            push_back(text);
        }
    }

    void push_back(std::string_view text) {
        bytes_.append(text);
        // Taken after the append, so "ab" then "cde" gives ends 2 and 5.
        ends_.push_back(bytes_.size());
    }
    void clear() {
        bytes_.clear();
        ends_.clear();
    }

    std::size_t size() const { return ends_.size(); }
    bool empty() const { return ends_.empty(); }
    std::string_view operator[](std::size_t i) const {
        // With ends 2 and 5, text 1 begins at 2 and has 3 bytes. The index is not checked.
        const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
        return std::string_view(bytes_).substr(begin, ends_[i] - begin);
    }
    // Needs a list that is not empty, as size() - 1 would wrap around.
    std::string_view back() const { return (*this)[size() - 1]; }
    // Every text, one after the other.
    const std::string &bytes() const { return bytes_; }

    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }

    bool operator==(const TextList &other) const {
        // Equal bytes are not enough: "ab", "c" and "a", "bc" both join to "abc".
        return ends_ == other.ends_ && bytes_ == other.bytes_;
    }
    bool operator!=(const TextList &other) const { return !(*this == other); }

  private:
    std::string bytes_;
    std::vector<std::size_t> ends_;
};
