#pragma once

// SKIFFLINE_COPY_WITH(Type, field...) goes inside a record's body, after its fields, and
// lists every field in declared order. It adds
//   struct Changes { OptionalArg<decltype(field)> field{}; ... };
//   Type copyWith(Changes changes) const;  (and copyWith() for an equal copy)
// Designated initializers must follow declaration order, so a list in the wrong order
// does not compile; SKIFFLINE_RECORD checks that no field is missing.

#include <boost/preprocessor/seq/enum.hpp>
#include <boost/preprocessor/seq/for_each.hpp>
#include <boost/preprocessor/seq/transform.hpp>
#include <boost/preprocessor/variadic/size.hpp>
#include <boost/preprocessor/variadic/to_seq.hpp>

#include "model/mapping/optional_arg.hpp"

#define SKIFFLINE_DETAIL_CHANGE_MEMBER(r, Type, field) \
  ::skiffline::OptionalArg<decltype(Type::field)> field{};

#define SKIFFLINE_DETAIL_APPLY_CHANGE(s, data, field) \
  .field = std::move(changes.field).valueOr(this->field)

#define SKIFFLINE_COPY_WITH(Type, ...)                                                             \
  struct Changes {                                                                                 \
    BOOST_PP_SEQ_FOR_EACH(SKIFFLINE_DETAIL_CHANGE_MEMBER, Type,                                    \
                          BOOST_PP_VARIADIC_TO_SEQ(__VA_ARGS__))                                   \
  };                                                                                               \
  static constexpr std::size_t kCopyWithFieldCount = BOOST_PP_VARIADIC_SIZE(__VA_ARGS__);          \
  [[nodiscard]] Type copyWith() const {                                                            \
    return *this;                                                                                  \
  }                                                                                                \
  /* Fields left out keep their value. */                                                          \
  [[nodiscard]] Type copyWith(Changes changes) const {                                             \
    return Type{BOOST_PP_SEQ_ENUM(BOOST_PP_SEQ_TRANSFORM(SKIFFLINE_DETAIL_APPLY_CHANGE, _,         \
                                                         BOOST_PP_VARIADIC_TO_SEQ(__VA_ARGS__)))}; \
  }
