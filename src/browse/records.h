/*
 * Binds the browsing records to their JSON keys through specialisations of ostrel::RecordSpec.
 * Each spec holds a record name and a tuple of entries that pair a key with a member pointer; the
 * specs are plain compile-time data, with no conversion code of their own. Renaming a member
 * breaks the build here, but changing a key string alters the JSON without any compile error. A
 * source file must see a specialisation before it first uses the spec for that type. At the end, a
 * compile-time check guards the key order of PhotoRecord.
 */
#pragma once
// The JSON forms of the browsing records, declared once.
//
// Include only from .cpp files: it pulls in nlohmann/json.
#include "browse/classes.h"
#include "browse/gallery.h"
#include "browse/photos.h"
#include "browse/system_tags.h"
#include "core/record_table.h"

template <>
struct ostrel::RecordSpec<ostrel::browse::GallerySearchParams> {
  using P = browse::GallerySearchParams;
  static constexpr std::string_view name = "GallerySearchParams";
  // The entries have different types, as the member types differ, so they sit in a tuple and not
  // in an array. Key and member are paired by hand: nothing here notices if minRating and
  // maxRating are swapped, since both would still compile.
  static constexpr auto fields = std::make_tuple(
      field("searchText", &P::search_text), field("patientIds", &P::patient_ids), field("dateFrom", &P::date_from),
      field("dateTo", &P::date_to), field("capturedDay", &P::captured_day), field("tagCodes", &P::tag_codes),
      field("pickStatus", &P::pick_status), field("minRating", &P::min_rating), field("maxRating", &P::max_rating),
      field("ratings", &P::ratings), field("colorLabels", &P::color_labels), field("labelIds", &P::label_ids),
      field("hashtagIds", &P::hashtag_ids), field("specialtyIds", &P::specialty_ids), field("classIds", &P::class_ids),
      field("photoIds", &P::photo_ids), field("limit", &P::limit), field("offset", &P::offset),
      field("sortBy", &P::sort_by), field("sortOrder", &P::sort_order), field("excludeDemo", &P::exclude_demo));
  // The only spec here that sets array_form to true; the others that declare options set it to
  // false, and PhotoRecord declares none.
  static constexpr RecordOptions options{.deny_unknown_fields = false, .array_form = true};
};

// The short alias is local to each specialisation and names another type in the next, so an entry
// copied between specs binds to that spec's own record, provided it has a member of the same name.
template <>
struct ostrel::RecordSpec<ostrel::browse::GalleryPhoto> {
  using G = browse::GalleryPhoto;
  static constexpr std::string_view name = "GalleryPhoto";
  // These keys are not sorted, and keys_in_byte_order does not look at them. Several keys are
  // close but come from separate members: capturedAt and capturedAtExif, or patientName,
  // patientNom and patientPrenom.
  static constexpr auto fields = std::make_tuple(
      field("id", &G::id), field("sessionId", &G::session_id), field("patientId", &G::patient_id),
      field("patientName", &G::patient_name), field("patientType", &G::patient_type), field("thumbPath", &G::thumb_path),
      field("cachedThumbnailPath", &G::cached_thumbnail_path), field("proxyPath", &G::proxy_path),
      field("rawPath", &G::raw_path), field("rating", &G::rating), field("pickStatus", &G::pick_status),
      field("colorLabel", &G::color_label), field("labelText", &G::label_text), field("capturedAt", &G::captured_at),
      field("createdAt", &G::created_at), field("originalFilename", &G::original_filename),
      field("sessionTitle", &G::session_title), field("sessionDate", &G::session_date), field("width", &G::width),
      field("height", &G::height), field("isReference", &G::is_reference), field("orientation", &G::orientation),
      field("mimeType", &G::mime_type), field("byteSize", &G::byte_size), field("capturedAtExif", &G::captured_at_exif),
      field("originalWidth", &G::original_width), field("originalHeight", &G::original_height),
      field("cumulativeCropX", &G::cumulative_crop_x), field("cumulativeCropY", &G::cumulative_crop_y),
      field("cumulativeCropWidth", &G::cumulative_crop_width),
      field("cumulativeCropHeight", &G::cumulative_crop_height), field("proxyGeneration", &G::proxy_generation),
      field("bakedTransforms", &G::baked_transforms), field("exifJson", &G::exif_json),
      field("lastEditedAt", &G::last_edited_at), field("parentId", &G::parent_id),
      field("hasMetadata", &G::has_metadata), field("scenarioStepName", &G::scenario_step_name),
      field("patientNom", &G::patient_nom), field("patientPrenom", &G::patient_prenom));
  static constexpr RecordOptions options{.deny_unknown_fields = false, .array_form = false};
};

template <>
struct ostrel::RecordSpec<ostrel::browse::GallerySearchResult> {
  using R = browse::GallerySearchResult;
  static constexpr std::string_view name = "GallerySearchResult";
  // hasMore is a member of its own: nothing here works it out from totalCount, so whoever fills
  // the result must set both consistently.
  static constexpr auto fields = std::make_tuple(field("photos", &R::photos), field("totalCount", &R::total_count),
                                                 field("hasMore", &R::has_more));
  static constexpr RecordOptions options{.deny_unknown_fields = false, .array_form = false};
};

template <>
struct ostrel::RecordSpec<ostrel::browse::GalleryFilterStats> {
  using S = browse::GalleryFilterStats;
  static constexpr std::string_view name = "GalleryFilterStats";
  // The form of each breakdown follows from its member type alone; changing such a type in the
  // record changes the JSON under the same key.
  static constexpr auto fields = std::make_tuple(
      field("totalPhotos", &S::total_photos), field("byPickStatus", &S::by_pick_status),
      field("byColorLabel", &S::by_color_label), field("byRating", &S::by_rating), field("byLabel", &S::by_label),
      field("byHashtag", &S::by_hashtag), field("bySpecialty", &S::by_specialty), field("byClass", &S::by_class));
  static constexpr RecordOptions options{.deny_unknown_fields = false, .array_form = false};
};

template <>
struct ostrel::RecordSpec<ostrel::browse::GalleryPreset> {
  using P = browse::GalleryPreset;
  static constexpr std::string_view name = "GalleryPreset";
  // paramsJson is mapped like the other members: this spec neither parses nor checks what it
  // holds.
  static constexpr auto fields = std::make_tuple(
      field("id", &P::id), field("name", &P::name), field("description", &P::description),
      field("paramsJson", &P::params_json), field("usageCount", &P::usage_count), field("isPinned", &P::is_pinned),
      field("createdAt", &P::created_at));
  static constexpr RecordOptions options{.deny_unknown_fields = false, .array_form = false};
};

template <>
struct ostrel::RecordSpec<ostrel::browse::UserReferencePhoto> {
  using P = browse::UserReferencePhoto;
  static constexpr std::string_view name = "UserReferencePhoto";
  // No entry uses skip_if_empty, so the four optional members are not marked to be left out when
  // they hold nothing. thumbPath is a plain string, which get_user_references fills even when the
  // stored path is NULL.
  static constexpr auto fields = std::make_tuple(
      field("id", &P::id), field("thumbPath", &P::thumb_path), field("cachedThumbnailPath", &P::cached_thumbnail_path),
      field("proxyPath", &P::proxy_path), field("originalFilename", &P::original_filename),
      field("sessionId", &P::session_id), field("capturedAt", &P::captured_at));
  static constexpr RecordOptions options{.deny_unknown_fields = false, .array_form = false};
};

template <>
struct ostrel::RecordSpec<ostrel::browse::UserReferenceGroup> {
  using G = browse::UserReferenceGroup;
  static constexpr std::string_view name = "UserReferenceGroup";
  // The elements of photos are UserReferencePhoto records, so the spec above decides their form: a
  // key added there also appears inside each group.
  static constexpr auto fields = std::make_tuple(field("patientId", &G::patient_id),
                                                 field("patientName", &G::patient_name), field("photos", &G::photos));
  static constexpr RecordOptions options{.deny_unknown_fields = false, .array_form = false};
};

template <>
struct ostrel::RecordSpec<ostrel::browse::ClassDeleteResult> {
  using R = browse::ClassDeleteResult;
  static constexpr std::string_view name = "ClassDeleteResult";
  static constexpr auto fields =
      std::make_tuple(field("archived", &R::archived), field("sessionsAffected", &R::sessions_affected));
  static constexpr RecordOptions options{.deny_unknown_fields = false, .array_form = false};
};

template <>
struct ostrel::RecordSpec<ostrel::browse::GalleryPhotoTag> {
  using T = browse::GalleryPhotoTag;
  static constexpr std::string_view name = "GalleryPhotoTag";
  // label_fr becomes labelFr; the other three keys are spelled like their members.
  static constexpr auto fields = std::make_tuple(field("code", &T::code), field("labelFr", &T::label_fr),
                                                 field("category", &T::category), field("source", &T::source));
  static constexpr RecordOptions options{.deny_unknown_fields = false, .array_form = false};
};

// The photo records answer their keys in byte order, as they always have.
template <>
struct ostrel::RecordSpec<ostrel::browse::PhotoRecord> {
  using P = browse::PhotoRecord;
  static constexpr std::string_view name = "PhotoRecord";
  // The tuple has 46 entries, 8 of them with skip_if_empty. The other 38 are common to both
  // queries: the listing adds hasMetadata and scenarioStepPosition, which makes 40, and the query
  // by ids adds the six patient and session keys, which makes 44. A member that only one query
  // fills needs skip_if_empty, or its key would also show up in the other's answer.
  static constexpr auto fields = std::make_tuple(
      field("bakedTransforms", &P::baked_transforms), field("byteSize", &P::byte_size),
      field("cachedThumbnailPath", &P::cached_thumbnail_path), field("capturedAtExif", &P::captured_at_exif),
      field("colorLabel", &P::color_label), field("createdAt", &P::created_at),
      field("cumulativeCropHeight", &P::cumulative_crop_height), field("cumulativeCropWidth", &P::cumulative_crop_width),
      field("cumulativeCropX", &P::cumulative_crop_x), field("cumulativeCropY", &P::cumulative_crop_y),
      field("exifJson", &P::exif_json), field("filename", &P::filename),
      field("hasMetadata", &P::has_metadata).skip_if_empty(), field("height", &P::height), field("id", &P::id),
      field("isDuplicate", &P::is_duplicate), field("isReference", &P::is_reference),
      field("labelText", &P::label_text), field("lastEditedAt", &P::last_edited_at),
      field("mediaPending", &P::media_pending), field("mimeType", &P::mime_type),
      field("needsGeometryMigration", &P::needs_geometry_migration), field("orientation", &P::orientation),
      field("originalFilename", &P::filename), field("originalHeight", &P::original_height),
      field("originalWidth", &P::original_width), field("parentId", &P::parent_id),
      field("patientId", &P::patient_id).skip_if_empty(), field("patientName", &P::patient_name).skip_if_empty(),
      field("patientType", &P::patient_type).skip_if_empty(), field("pickStatus", &P::pick_status),
      field("proxyGeneration", &P::proxy_generation), field("proxyOversized", &P::proxy_oversized),
      field("proxyPath", &P::proxy_path), field("rating", &P::rating), field("rawPath", &P::raw_path),
      field("scenarioStepId", &P::scenario_step_id), field("scenarioStepName", &P::scenario_step_name),
      field("scenarioStepPosition", &P::scenario_step_position).skip_if_empty(),
      field("sessionDate", &P::session_date).skip_if_empty(), field("sessionId", &P::session_id),
      field("sessionSpecialtyId", &P::session_specialty_id).skip_if_empty(),
      field("sessionTitle", &P::session_title).skip_if_empty(), field("syncStatus", &P::sync_status),
      field("thumbPath", &P::thumb_path), field("width", &P::width));
};

namespace ostrel::browse {

// Keys strictly ascending in byte order, checked when compiling.
constexpr bool keys_in_byte_order() {
  // The entries differ in type, so a loop cannot walk the tuple; std::apply spreads them into a
  // pack from which only the names are taken.
  return std::apply(
      [](const auto&... f) {
        // The array takes its length from the pack, so it follows the tuple when keys are added or
        // removed.
        const std::array<std::string_view, sizeof...(f)> names{f.name...};
        // Starts at 1 so that each key has one before it. The comparison is strict, so a key
        // listed twice fails as well as one out of place. Upper case sorts before lower case in
        // byte order: sessionId would come before a key spelled sessionid.
        for (std::size_t i = 1; i < names.size(); ++i)
          if (!(names[i - 1] < names[i])) return false;
        return true;
      },
      RecordSpec<PhotoRecord>::fields);
}
// A misplaced key stops the build of each source file that includes this header. A new entry
// therefore goes in at its sorted place, not at the end: one named notes would belong between
// needsGeometryMigration and orientation.
static_assert(keys_in_byte_order());

}  // namespace ostrel::browse
