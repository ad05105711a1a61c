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

void TextProp(host::ClassDef<qelSMTP>& d, std::string_view name, Prop p) {
  d.Access(name, [p](qelSMTP& o) { return o.Get(p); });
  d.Assign(name, [p](qelSMTP& o, const host::Usual& v) { return o.Set(p, v); });
}

host::Register gMailObjectClass([] {
  host::ClassDef<qelSMTP> d("qelSMTP");
  TextProp(d, "toAddress", Prop::toAddress);
  TextProp(d, "ccaddress", Prop::ccaddress);
  TextProp(d, "bccaddress", Prop::bccaddress);
  TextProp(d, "FromAddress", Prop::FromAddress);
  TextProp(d, "FromName", Prop::FromName);
  TextProp(d, "subject", Prop::subject);
  TextProp(d, "TextBody", Prop::TextBody);
  TextProp(d, "body", Prop::TextBody);
  TextProp(d, "HTMLBody", Prop::HTMLBody);
  TextProp(d, "mailHost", Prop::mailHost);
  d.Access("logSMTP", [](qelSMTP& o) { return o.GetLogSMTP(); });
  d.Assign("logSMTP", [](qelSMTP& o, const host::Usual& v) { return o.SetLogSMTP(v); });
  d.Assign("attachments", [](qelSMTP& o, const host::Usual& v) { o.SetAttachments(v); });
  d.Access("mailPort", [](qelSMTP& o) { return o.nMailPort; });
  d.Assign("mailPort", [](qelSMTP& o, const host::Usual& v) { return o.SetMailPort(v); });
  d.Access("Security", [](qelSMTP& o) { return o.cSecurity; });
  d.Assign("Security", [](qelSMTP& o, const host::Usual& v) { return o.SetSecurity(v); });
  d.Access("UserName", [](qelSMTP& o) { return o.cUserName; });
  d.Assign("UserName", [](qelSMTP& o, const host::Usual& v) { return o.SetUserName(v); });
  d.Access("Password", [](qelSMTP&) { return std::string(); });
  d.Assign("Password", [](qelSMTP& o, const host::Usual& v) { return o.SetPassword(v); });
  d.Access("Charset", [](qelSMTP& o) { return o.GetCharset(); });
  d.Assign("Charset", [](qelSMTP& o, const host::Usual& v) { return o.SetCharset(v); });
  d.Access("VerifyCertificate", [](qelSMTP& o) { return o.lVerifyCertificate; });
  d.Assign("VerifyCertificate", [](qelSMTP& o, const host::Usual& v) { return o.SetVerifyCertificate(v); });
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

  host::Def("Conv2Array", [](const host::Usual& text, const host::Usual& delimiter) {
    const std::string t = text.IsString() ? std::string(text.GetString()) : std::string();
    const std::string d = delimiter.IsString() ? std::string(delimiter.GetString()) : std::string(",");
    return ToHostArray(SplitAtDelimiter(t, d));
  });
  host::Def("Conv2Str", [](const host::Usual& v) -> std::string {
    if (v.IsString()) return std::string(v.GetString());
    if (v.IsArray()) return JoinWithCommas(FromHostArray(v.GetArray()));
    return {};
  });
});

}  // namespace

}  // namespace qel
