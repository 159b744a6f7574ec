#pragma once
// The JSON forms of the look-matching records, declared once.
//
// Include only from .cpp files: it pulls in nlohmann/json.
#include "analysis/look_match/look_match.h"
#include "core/record_table.h"

namespace ostrel::look_match {

// A 32-bit float written as the shortest decimal that reads back to it
// (0.9f is written 0.9, not 0.8999999761581421); not-a-number and infinities
// are written null.
struct F32Codec {
  static Result<float> read(const Json& j, const ReadContext& ctx);
  static OrderedJson write(float v);
};

}  // namespace ostrel::look_match

template <>
struct ostrel::RecordSpec<ostrel::look_match::LookMatchTarget> {
  using T = look_match::LookMatchTarget;
  static constexpr std::string_view name = "LookMatchTarget";
  static constexpr auto fields =
      std::make_tuple(field("photoId", &T::photo_id), field("shotKelvin", &T::shot_kelvin));
  static constexpr RecordOptions options{.deny_unknown_fields = false, .array_form = true};
};

template <>
struct ostrel::RecordSpec<ostrel::look_match::Coherence> {
  using C = look_match::Coherence;
  using F = look_match::F32Codec;
  static constexpr std::string_view name = "Coherence";
  static constexpr auto fields = std::make_tuple(
      field("correlation", &C::correlation).with<F>(), field("echelle", &C::echelle).with<F>(),
      field("deformation", &C::deformation).with<F>(), field("decalage", &C::decalage).with<F>(),
      field("rotation", &C::rotation).with<F>(), field("communPhoto", &C::commun_photo).with<F>(),
      field("communReference", &C::commun_reference).with<F>(), field("coherent", &C::coherent));
};

template <>
struct ostrel::RecordSpec<ostrel::look_match::LookMatchResult> {
  using R = look_match::LookMatchResult;
  static constexpr std::string_view name = "LookMatchResult";
  static constexpr auto fields = std::make_tuple(
      field("photoId", &R::photo_id), field("wb", &R::wb), field("tone", &R::tone),
      field("coherence", &R::coherence), field("recalage", &R::recalage), field("portee", &R::portee),
      field("expositionExtreme", &R::exposition_extreme), field("erreur", &R::erreur));
};

// The array form takes exactly two values: a missing shotKelvin is refused
// there, as it is written null.
template <>
struct ostrel::JsonReader<ostrel::look_match::LookMatchTarget> {
  static Result<look_match::LookMatchTarget> read(const Json& v, const ReadContext& ctx);
};
