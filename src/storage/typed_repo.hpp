#pragma once
// A list kept as one compact JSON array under one secret-store key. Elements are records with
// `static json::Result<T> read(const Reader&, const Node&)` and `void write(json::Writer&) const`, or texts.

#include <concepts>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/json.hpp"
#include "storage/secret_store.hpp"

namespace quorva::storage::typed_repo {

template <class T>
struct Element {
  static json::Result<T> read(const json::Reader& rd, const json::Node& node) { return T::read(rd, node); }
  static void write(json::Writer& w, const T& item) { item.write(w); }
};

template <>
struct Element<std::string> {
  static json::Result<std::string> read(const json::Reader& rd, const json::Node& node) { return rd.string(node); }
  static void write(json::Writer& w, const std::string& item) { w.string(item); }
};

template <class T>
class SecretJsonRepo {
 public:
  constexpr explicit SecretJsonRepo(std::string_view key) : key(key) {}

  std::string_view key;

  // Absent gives an empty list; a store error or a stored value that is not such a list is an error.
  // Every read-modify-write of the list uses this, so a failed read never becomes an empty list on disk.
  StorageResult<std::vector<T>> try_load(SecretStore& store) const {
    auto stored = store.get(key);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return std::vector<T>{};
    auto items = decode(as_text(**stored));
    if (!items) return std::unexpected(StorageError::serialization(items.error().message));
    return std::move(*items);
  }

  // For display only: every problem gives an empty list.
  std::vector<T> load(SecretStore& store) const {
    auto items = try_load(store);
    return items ? std::move(*items) : std::vector<T>{};
  }

  StorageResult<void> save(SecretStore& store, std::span<const T> items) const {
    auto text = encode(items);
    if (!text) return std::unexpected(text.error());
    return store.put_text(key, *text);
  }

  // The compact array: "[]" for no items.
  static StorageResult<std::string> encode(std::span<const T> items) {
    json::Writer w(json::Writer::Style::compact);
    w.begin_array();
    for (const auto& item : items) Element<T>::write(w, item);
    w.end_array();
    // The writer copies texts as they are; invalid UTF-8 would make the whole stored list unreadable.
    if (!json::is_valid_utf8(w.text()))
      return std::unexpected(StorageError::serialization("list element text is not valid UTF-8"));
    return w.take();
  }

  // One JSON array, white space around it allowed, every element a valid T; no partial result.
  static json::Result<std::vector<T>> decode(std::string_view text) {
    return json::read_text(text, [](const json::Reader& rd, const json::Node& node) {
      return rd.list(node, [&rd](const json::Node& item) { return Element<T>::read(rd, item); });
    });
  }
};

}  // namespace quorva::storage::typed_repo
