// qelSMTP as a host class under the names of its automation interface, and the library's
// two exported functions Conv2Array and Conv2Str.
#include "component/conversions.h"
#include "component/mail_object.h"
#include "host/builder.h"
#include "host/text.h"
#include "transfer/host_binding.h"

namespace qel {

namespace {

using Prop = qelSMTP::Prop;

// The validated text properties and where each is kept.
struct TextProperty {
  const char* name;
  Prop prop;
};
// "body" is a second name for TextBody, so both names read and write the same field.
constexpr TextProperty kTextProperties[] = {
    {"toAddress", Prop::toAddress},     {"ccaddress", Prop::ccaddress}, {"bccaddress", Prop::bccaddress},
    {"FromAddress", Prop::FromAddress}, {"FromName", Prop::FromName},   {"subject", Prop::subject},
    {"TextBody", Prop::TextBody},       {"body", Prop::TextBody},       {"HTMLBody", Prop::HTMLBody},
    {"mailHost", Prop::mailHost},
};

host::Register gMailObjectClass([] {
  host::ClassDef<qelSMTP> d("qelSMTP");
  // Each entry registers a getter and a setter. The Prop is captured by value so that each lambda
  // keeps its own property, not the loop variable.
  for (const TextProperty& t : kTextProperties) {
    const Prop p = t.prop;
    d.Property(
        t.name, [p](qelSMTP& o) { return o.Get(p); }, [p](qelSMTP& o, const host::Usual& v) { return o.Set(p, v); });
  }
  d.Property(
      "logSMTP", [](qelSMTP& o) { return o.GetLogSMTP(); },
      [](qelSMTP& o, const host::Usual& v) { return o.SetLogSMTP(v); });
  // Only a setter lambda is given here, so reading "attachments" has no getter of its own.
  d.Assign("attachments", [](qelSMTP& o, const host::Usual& v) { o.SetAttachments(v); });
  d.Property(
      "mailPort", [](qelSMTP& o) { return o.nMailPort; },
      [](qelSMTP& o, const host::Usual& v) { return o.SetMailPort(v); });
  d.Property(
      "Security", [](qelSMTP& o) { return o.cSecurity; },
      [](qelSMTP& o, const host::Usual& v) { return o.SetSecurity(v); });
  d.Property(
      "UserName", [](qelSMTP& o) { return o.cUserName; },
      [](qelSMTP& o, const host::Usual& v) { return o.SetUserName(v); });
  // The getter always answers an empty string; the value is kept only in the private cPassword.
  d.Property(
      "Password", [](qelSMTP&) { return std::string(); },
      [](qelSMTP& o, const host::Usual& v) { return o.SetPassword(v); });
  d.Property(
      "Charset", [](qelSMTP& o) { return o.GetCharset(); },
      [](qelSMTP& o, const host::Usual& v) { return o.SetCharset(v); });
  d.Property(
      "VerifyCertificate", [](qelSMTP& o) { return o.lVerifyCertificate; },
      [](qelSMTP& o, const host::Usual& v) { return o.SetVerifyCertificate(v); });
  // Init takes no arguments and does nothing, because the constructor has already created the
  // message object.
  d.Init([](qelSMTP&) {})
      .Method("sendmail", [](qelSMTP& o, const host::Usual& msg) { return o.sendmail(msg); })
      .Method("AddAttachment", [](qelSMTP& o, const host::Usual& p) { o.AddAttachment(p); })
      .Method("AddWebAttachment", [](qelSMTP& o, const host::Usual& p) { o.AddWebAttachment(p); })
      .Method("HttpUpLoadDir", [](qelSMTP& o, const host::Usual& name) { return o.HttpUpLoadDir(name); })
      .Method("debugme", [](qelSMTP& o, const host::Usual& prefix) { o.debugme(prefix); })
      .Method("openLogFile", &qelSMTP::openLogFile)
      .Method("checklog", &qelSMTP::checklog)
      .Field("oSmtp", &qelSMTP::oSmtp, host::Visibility::Hidden)
      .Field("oEmail", &qelSMTP::oEmail, host::Visibility::Hidden)
      .Field("cMailHost", &qelSMTP::cMailHost, host::Visibility::Hidden)
      .Field("oLog", &qelSMTP::oLog, host::Visibility::Hidden)
      .Field("cLogPrefix", &qelSMTP::cLogPrefix, host::Visibility::Hidden)
      .Field("lLog", &qelSMTP::lLog, host::Visibility::Hidden)
      .Field("dLogDate", &qelSMTP::dLogDate, host::Visibility::Hidden);

  // Non-text input is split as an empty string. The delimiter is "," unless text is passed.
  host::Def("Conv2Array", [](const host::Usual& text, const host::Usual& delimiter) {
    const std::string t = text.IsString() ? std::string(text.GetString()) : std::string();
    const std::string d = delimiter.IsString() ? std::string(delimiter.GetString()) : std::string(",");
    return ToHostArray(SplitAtDelimiter(t, d));
  });
  // Text comes back unchanged and an array is joined with commas. Any other value gives an empty
  // string.
  host::Def("Conv2Str", [](const host::Usual& v) -> std::string {
    if (v.IsString()) return std::string(v.GetString());
    if (v.IsArray()) return JoinWithCommas(FromHostArray(v.GetArray()));
    return {};
  });
});

}  // namespace

}  // namespace qel
