// Filters: read leniently from a request and matched against a record; and
// the lenient JSON readers the store's rules share.

#include <algorithm>

#include <boost/json.hpp>

#include "store/store.h"
#include "store/store_internal.h"

namespace morvelin {

namespace {

template <class T, class U>
bool listAllows(const std::vector<T>& list, const U& value) {
  return list.empty() || std::find(list.begin(), list.end(), value) != list.end();
}

// The filter's text lists, read leniently; an element that isn't text
// makes the whole filter unreadable.
bool readTexts(const boost::json::value& value, std::vector<std::string>& out) {
  const auto* array = value.if_array();
  if (array == nullptr) return false;
  out.clear();
  for (const auto& item : *array) {
    const auto* text = item.if_string();
    if (text == nullptr) return false;
    out.emplace_back(text->data(), text->size());
  }
  return true;
}

}  // namespace

bool Filter::Match(const Event& event, std::string_view c, std::string_view d) const {
  return listAllows(IDs, event.ID) && listAllows(Authors, event.PubKey) &&
         listAllows(Kinds, event.Kind) && listAllows(C, c) && listAllows(D, d) &&
         (!Since || event.CreatedAt >= *Since) && (!Until || event.CreatedAt <= *Until);
}

Expected<Filter> ParseFilter(const boost::json::value& value) {
  const auto* object = value.if_object();
  if (object == nullptr) return Error{"a filter must be a JSON object"};
  Filter filter;
  auto bad = [](std::string_view key) { return Error{"bad filter member " + std::string(key)}; };
  struct TextList {
    std::string_view key;
    std::vector<std::string>* out;
  };
  for (const TextList& list : {TextList{"ids", &filter.IDs}, TextList{"authors", &filter.Authors},
                               TextList{"#c", &filter.C}, TextList{"#d", &filter.D}}) {
    const boost::json::value* v = field(value, list.key);
    if (v != nullptr && !readTexts(*v, *list.out)) return bad(list.key);
  }
  if (const boost::json::value* v = field(value, "kinds")) {
    const auto* array = v->if_array();
    if (array == nullptr) return bad("kinds");
    for (const auto& item : *array) {
      auto kind = jsonInt(item);
      if (!kind) return bad("kinds");
      filter.Kinds.push_back(*kind);
    }
  }
  struct Number {
    std::string_view key;
    std::optional<int64_t>* out;
  };
  for (const Number& number : {Number{"since", &filter.Since}, Number{"until", &filter.Until},
                               Number{"limit", &filter.Limit}}) {
    const boost::json::value* v = field(value, number.key);
    if (v == nullptr) continue;
    *number.out = jsonInt(*v);
    if (!*number.out) return bad(number.key);
  }
  return filter;
}

std::optional<boost::json::value> parseJSON(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(text, ec);
  if (ec) return std::nullopt;
  return value;
}

std::optional<int64_t> jsonInt(const boost::json::value& value) {
  if (const int64_t* n = value.if_int64()) return *n;
  if (const uint64_t* n = value.if_uint64()) {
    if (*n <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(*n);
  }
  return std::nullopt;
}

bool regApproves(std::string_view content) {
  auto doc = parseJSON(content);
  if (!doc || !doc->is_object()) return false;
  const boost::json::value* ok = field(*doc, "ok");
  return ok != nullptr && ok->is_bool() && ok->get_bool();
}

}  // namespace morvelin
