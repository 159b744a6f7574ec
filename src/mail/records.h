/*
 * Binds the e-mail structs and enums to their JSON spelling through specializations of EnumSpec
 * and RecordSpec. Everything here is compile-time data: a record lists pairs of a JSON key and a
 * pointer to member, and an enum lists its names, for generic code to work from. Keys are
 * camelCase where the C++ members are snake_case. The includes further down bring in the structs
 * just before the group of specializations that needs them.
 */
#pragma once
// The JSON forms of the e-mail records, declared once.
//
// Include only from .cpp files: it pulls in nlohmann/json.
#include "core/record_table.h"
#include "mail/accounts.h"

// Specializations must be visible before the first use that would instantiate the primary
// template, so a .cpp file that converts one of these types includes this header before doing so.
template <>
struct ostrel::EnumSpec<ostrel::mail::SmtpPreset> {
  // The array size is written by hand. A sixth name without raising the 5 does not compile, but
  // removing a name and keeping the 5 compiles and leaves an empty name at the end.
  static constexpr std::array<std::string_view, 5> names{"gmail", "yahoo", "outlook", "office365", "custom"};
  // The one enum here with a fallback; TemplateCategory and LabSpecialty declare none.
  static constexpr ostrel::mail::SmtpPreset fallback = ostrel::mail::SmtpPreset::Custom;
};

// The stored form of an account. It has no password key, so a password cannot get into JSON
// through this record; only SmtpConfigInput has one.
template <>
struct ostrel::RecordSpec<ostrel::mail::SmtpConfig> {
  using C = mail::SmtpConfig;
  static constexpr std::string_view name = "SmtpConfig";
  // The compiler checks the member pointers but not the keys: renaming a member breaks the build
  // here, while a changed key string compiles and silently changes the JSON. A member added to the
  // struct without a field here is simply left out of the JSON.
  static constexpr auto fields = std::make_tuple(
      field("id", &C::id), field("name", &C::name), field("preset", &C::preset), field("host", &C::host),
      field("port", &C::port), field("username", &C::username), field("useTls", &C::use_tls),
      field("useStarttls", &C::use_starttls), field("fromName", &C::from_name), field("fromEmail", &C::from_email),
      field("replyTo", &C::reply_to), field("isDefault", &C::is_default), field("isVerified", &C::is_verified),
      field("createdAt", &C::created_at));
  static constexpr RecordOptions options{.deny_unknown_fields = false, .array_form = true};
};

// Compared with SmtpConfig it lacks id, isVerified and createdAt and adds password, so 14 keys
// become 12. JSON read through this record therefore cannot mark an account as verified.
template <>
struct ostrel::RecordSpec<ostrel::mail::SmtpConfigInput> {
  using I = mail::SmtpConfigInput;
  static constexpr std::string_view name = "SmtpConfigInput";
  static constexpr auto fields = std::make_tuple(
      field("name", &I::name), field("preset", &I::preset), field("host", &I::host), field("port", &I::port),
      field("username", &I::username), field("password", &I::password), field("useTls", &I::use_tls),
      field("useStarttls", &I::use_starttls), field("fromName", &I::from_name), field("fromEmail", &I::from_email),
      field("replyTo", &I::reply_to), field("isDefault", &I::is_default));
  static constexpr RecordOptions options{.deny_unknown_fields = false, .array_form = true};
};

#include "mail/smtp.h"

// Shares the keys filePath and filename with PreparedEmailPhoto; contentType exists only here, so
// a prepared photo passed on as an attachment does not bring that key along.
template <>
struct ostrel::RecordSpec<ostrel::mail::EmailAttachment> {
  using A = mail::EmailAttachment;
  static constexpr std::string_view name = "EmailAttachment";
  static constexpr auto fields = std::make_tuple(field("filePath", &A::file_path), field("filename", &A::filename),
                                                 field("contentType", &A::content_type));
  static constexpr RecordOptions options{.deny_unknown_fields = false, .array_form = true};
};

template <>
struct ostrel::RecordSpec<ostrel::mail::SendEmailInput> {
  using I = mail::SendEmailInput;
  static constexpr std::string_view name = "SendEmailInput";
  // Only configId refers to the account; sender name and address have no key here, so they cannot
  // be given per message through this record.
  static constexpr auto fields = std::make_tuple(
      field("configId", &I::config_id), field("to", &I::to), field("cc", &I::cc), field("subject", &I::subject),
      field("bodyHtml", &I::body_html), field("bodyText", &I::body_text), field("attachments", &I::attachments));
  static constexpr RecordOptions options{.deny_unknown_fields = false, .array_form = true};
};

template <>
struct ostrel::RecordSpec<ostrel::mail::SendEmailResult> {
  using R = mail::SendEmailResult;
  static constexpr std::string_view name = "SendEmailResult";
  static constexpr auto fields = std::make_tuple(field("success", &R::success), field("messageId", &R::message_id),
                                                 field("error", &R::error));
  // array_form is off here and on for the records whose names end in Input, as well as for
  // SmtpConfig and EmailAttachment. A new record has to make this choice explicitly, like the ones
  // around it.
  static constexpr RecordOptions options{.deny_unknown_fields = false, .array_form = false};
};

#include "mail/contacts.h"
#include "mail/templates.h"

template <>
struct ostrel::EnumSpec<ostrel::mail::TemplateCategory> {
  // Enum names are snake_case, unlike the camelCase record keys: the third one is "patient_pdf".
  static constexpr std::array<std::string_view, 3> names{"lab", "share", "patient_pdf"};
};

// The full template, with four keys that EmailTemplateInput does not have: id, isBuiltin,
// createdAt and updatedAt.
template <>
struct ostrel::RecordSpec<ostrel::mail::EmailTemplate> {
  using T = mail::EmailTemplate;
  static constexpr std::string_view name = "EmailTemplate";
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("name", &T::name), field("category", &T::category),
      field("subcategory", &T::subcategory), field("subjectTemplate", &T::subject_template),
      field("bodyTemplate", &T::body_template), field("variablesSchema", &T::variables_schema),
      field("isBuiltin", &T::is_builtin), field("createdAt", &T::created_at), field("updatedAt", &T::updated_at));
  static constexpr RecordOptions options{.deny_unknown_fields = false, .array_form = false};
};

// Leaving out isBuiltin means that JSON read through this record cannot declare a template built
// in. A key added to both records has to be written twice, since neither list is derived from the
// other.
template <>
struct ostrel::RecordSpec<ostrel::mail::EmailTemplateInput> {
  using I = mail::EmailTemplateInput;
  static constexpr std::string_view name = "EmailTemplateInput";
  static constexpr auto fields = std::make_tuple(
      field("name", &I::name), field("category", &I::category), field("subcategory", &I::subcategory),
      field("subjectTemplate", &I::subject_template), field("bodyTemplate", &I::body_template),
      field("variablesSchema", &I::variables_schema));
  static constexpr RecordOptions options{.deny_unknown_fields = false, .array_form = true};
};

// Describes a single variable; the whole set of a template travels under the separate key
// variablesSchema of the two records above.
template <>
struct ostrel::RecordSpec<ostrel::mail::TemplateVariable> {
  using V = mail::TemplateVariable;
  static constexpr std::string_view name = "TemplateVariable";
  static constexpr auto fields = std::make_tuple(field("name", &V::name), field("label", &V::label),
                                                 field("description", &V::description),
                                                 field("defaultValue", &V::default_value));
  static constexpr RecordOptions options{.deny_unknown_fields = false, .array_form = false};
};

template <>
struct ostrel::EnumSpec<ostrel::mail::LabSpecialty> {
  // "other" is a name like the rest, not a substitute for unknown text: this enum has no fallback.
  static constexpr std::array<std::string_view, 5> names{"prosthetic", "orthodontics", "implantology", "general",
                                                         "other"};
};

// Twelve keys, of which id, createdAt and updatedAt are absent from the input form below.
template <>
struct ostrel::RecordSpec<ostrel::mail::LabContact> {
  using C = mail::LabContact;
  static constexpr std::string_view name = "LabContact";
  static constexpr auto fields = std::make_tuple(
      field("id", &C::id), field("name", &C::name), field("email", &C::email), field("labName", &C::lab_name),
      field("phone", &C::phone), field("address", &C::address), field("specialty", &C::specialty),
      field("defaultTemplateId", &C::default_template_id), field("notes", &C::notes),
      field("isFavorite", &C::is_favorite), field("createdAt", &C::created_at), field("updatedAt", &C::updated_at));
  static constexpr RecordOptions options{.deny_unknown_fields = false, .array_form = false};
};

// Unlike isVerified of an account, isFavorite is part of the input, so whoever fills in the form
// can set it.
template <>
struct ostrel::RecordSpec<ostrel::mail::LabContactInput> {
  using I = mail::LabContactInput;
  static constexpr std::string_view name = "LabContactInput";
  static constexpr auto fields = std::make_tuple(
      field("name", &I::name), field("email", &I::email), field("labName", &I::lab_name), field("phone", &I::phone),
      field("address", &I::address), field("specialty", &I::specialty),
      field("defaultTemplateId", &I::default_template_id), field("notes", &I::notes),
      field("isFavorite", &I::is_favorite));
  static constexpr RecordOptions options{.deny_unknown_fields = false, .array_form = true};
};

#include "mail/logo.h"
#include "mail/prepare.h"

// filePath is the file on disk, whose name starts with the photo's id; filename is the plain
// attachment name. For photo a1 that is a path ending in "a1_IMG_0001.jpg" next to "IMG_0001.jpg".
template <>
struct ostrel::RecordSpec<ostrel::mail::PreparedEmailPhoto> {
  using P = mail::PreparedEmailPhoto;
  static constexpr std::string_view name = "PreparedEmailPhoto";
  static constexpr auto fields = std::make_tuple(field("filePath", &P::file_path), field("filename", &P::filename));
  static constexpr RecordOptions options{.deny_unknown_fields = false, .array_form = false};
};

// The two image keys end in Base64 because JSON has no binary type and image bytes have to travel
// as text.
template <>
struct ostrel::RecordSpec<ostrel::mail::LogoProcessResult> {
  using L = mail::LogoProcessResult;
  static constexpr std::string_view name = "LogoProcessResult";
  static constexpr auto fields = std::make_tuple(field("colors", &L::colors), field("footerBase64", &L::footer_base64),
                                                 field("coverBase64", &L::cover_base64));
  static constexpr RecordOptions options{.deny_unknown_fields = false, .array_form = false};
};
