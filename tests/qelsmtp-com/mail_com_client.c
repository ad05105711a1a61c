/* An outside client of "qelSMTP.server", written from the public Windows documentation only:
 * its declarations come from tests/abi/public_com.h, no header of the project, and it links
 * libkplatform.so by file. It creates the server by its ProgID, puts every property through
 * IDispatch (names in mixed case), reads some back, adds an attachment and calls sendmail
 * against the SMTP server on 127.0.0.1:PORT; then a subject with a CR LF injection attempt,
 * an empty message (-99), an unreachable host (0), an unknown name and puts of the wrong type.
 *   mail_com_client PORT ATTACHMENT
 * Prints one line per failed check; exits 0 when every check passed. The messages the server
 * received are checked afterwards by the test script with Python's email package. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "../abi/public_com.h"

static int failed;

static void check(int ok, const char* what) {
  if (!ok) {
    ++failed;
    printf("FAILED: %s\n", what);
  }
}

/* UTF-16 from ASCII text (every text this client sends is ASCII). */
static OLECHAR* wide(const char* text) {
  static OLECHAR buffers[8][2048];
  static int next;
  OLECHAR* out = buffers[next++ % 8];
  size_t i = 0;
  for (; text[i] && i < 2047; ++i) out[i] = (OLECHAR)(unsigned char)text[i];
  out[i] = 0;
  return out;
}

static DISPID id_of(IDispatch* object, const char* name, HRESULT* hr) {
  OLECHAR* names[1] = {wide(name)};
  DISPID id = 0;
  *hr = object->lpVtbl->GetIDsOfNames(object, &IID_NULL_, names, 1, 0, &id);
  return id;
}

static HRESULT put(IDispatch* object, const char* name, VARIANT* value) {
  HRESULT hr;
  DISPID id = id_of(object, name, &hr);
  if (hr != 0) return hr;
  DISPID named = DISPID_PROPERTYPUT;
  DISPPARAMS params = {value, &named, 1, 1};
  UINT argErr = 0;
  return object->lpVtbl->Invoke(object, id, &IID_NULL_, 0, DISPATCH_PROPERTYPUT, &params, NULL, NULL, &argErr);
}

static HRESULT put_text(IDispatch* object, const char* name, const char* text) {
  VARIANT v;
  memset(&v, 0, sizeof v);
  v.vt = VT_BSTR;
  v.u.bstrVal = SysAllocString(wide(text));
  HRESULT hr = put(object, name, &v);
  VariantClear(&v);
  return hr;
}

/* The property's text as ASCII into out (empty when it is not a text). */
static HRESULT get_text(IDispatch* object, const char* name, char* out, size_t size) {
  HRESULT hr;
  DISPID id = id_of(object, name, &hr);
  out[0] = 0;
  if (hr != 0) return hr;
  DISPPARAMS none = {NULL, NULL, 0, 0};
  VARIANT result;
  memset(&result, 0, sizeof result);
  UINT argErr = 0;
  hr = object->lpVtbl->Invoke(object, id, &IID_NULL_, 0, DISPATCH_PROPERTYGET, &none, &result, NULL, &argErr);
  if (hr == 0 && result.vt == VT_BSTR && result.u.bstrVal) {
    size_t i = 0;
    for (; result.u.bstrVal[i] && i + 1 < size; ++i) out[i] = (char)result.u.bstrVal[i];
    out[i] = 0;
  }
  VariantClear(&result);
  return hr;
}

/* Calls a method with an optional text argument; the result as a number (or -1000). */
static int32_t call(IDispatch* object, const char* name, const char* text, HRESULT* hr) {
  DISPID id = id_of(object, name, hr);
  if (*hr != 0) return -1000;
  VARIANT arg, result;
  memset(&arg, 0, sizeof arg);
  memset(&result, 0, sizeof result);
  DISPPARAMS params = {NULL, NULL, 0, 0};
  if (text) {
    arg.vt = VT_BSTR;
    arg.u.bstrVal = SysAllocString(wide(text));
    params.rgvarg = &arg;
    params.cArgs = 1;
  }
  EXCEPINFO info;
  memset(&info, 0, sizeof info);
  UINT argErr = 0;
  *hr = object->lpVtbl->Invoke(object, id, &IID_NULL_, 0, DISPATCH_METHOD, &params, &result, &info, &argErr);
  VariantClear(&arg);
  int32_t value = result.vt == VT_I4 ? result.u.lVal : result.vt == 2 ? result.u.iVal : -1000;
  VariantClear(&result);
  return value;
}

static IDispatch* create(void) {
  GUID clsid;
  memset(&clsid, 0, sizeof clsid);
  check(CLSIDFromProgID(u"qelSMTP.server", &clsid) == 0, "CLSIDFromProgID(\"qelSMTP.server\")");
  check(clsid.Data1 == 0x5AC4F5FFu, "the CLSID of qelSMTP.server");
  IDispatch* object = NULL;
  HRESULT hr = CoCreateInstance(&clsid, NULL, CLSCTX_INPROC_SERVER, &IID_IDispatch_, (void**)&object);
  check(hr == 0 && object != NULL, "CoCreateInstance(qelSMTP.server, IDispatch)");
  return object;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: mail_com_client PORT ATTACHMENT\n");
    return 2;
  }
  char host[64];
  snprintf(host, sizeof host, "127.0.0.1:%s", argv[1]);
  check(sizeof(VARIANT) == 24 && offsetof(VARIANT, u) == 8, "VARIANT layout");
  check(CoInitializeEx(NULL, COINIT_APARTMENTTHREADED) == 0, "CoInitializeEx");

  /* 1. The whole message, every property put with names in mixed case. */
  IDispatch* mail = create();
  if (!mail) return 1;
  const struct {
    const char* name;
    const char* value;
  } props[] = {
      {"TOADDRESS", "Bob Receiver <bob@example.test>;carol@example.test"},
      {"ccAddress", "copy@example.test"},
      {"BccAddress", "blind@example.test"},
      {"fromaddress", "sender@example.test"},
      {"FromName", "COM Client"},
      {"Subject", "Sent through IDispatch"},
      {"textbody", "First line\r\n.a line that begins with a dot\r\n..two dots\r\nlast line"},
      {"HTMLBODY", "<p>HTML part</p>"},
      {"MailHost", host},
  };
  char buffer[2048];
  for (size_t i = 0; i < sizeof props / sizeof props[0]; ++i) {
    snprintf(buffer, sizeof buffer, "put %s", props[i].name);
    check(put_text(mail, props[i].name, props[i].value) == 0, buffer);
  }
  VARIANT flag;
  memset(&flag, 0, sizeof flag);
  flag.vt = VT_BOOL;
  flag.u.boolVal = -1;
  check(put(mail, "logsmtp", &flag) == 0, "put logSMTP");
  check(get_text(mail, "SUBJECT", buffer, sizeof buffer) == 0 && strcmp(buffer, "Sent through IDispatch") == 0,
        "get subject");
  check(get_text(mail, "toaddress", buffer, sizeof buffer) == 0 &&
            strcmp(buffer, "Bob Receiver <bob@example.test>;carol@example.test") == 0,
        "get toAddress");
  check(get_text(mail, "MAILHOST", buffer, sizeof buffer) == 0 && strcmp(buffer, host) == 0, "get mailHost");
  HRESULT hr;
  call(mail, "addattachment", argv[2], &hr);
  check(hr == 0, "AddAttachment");

  /* An automation client's errors: an unknown name, and puts of the wrong type, which the
   * setter refuses (substituting its blank) without raising. */
  id_of(mail, "NoSuchMember", &hr);
  check(hr == DISP_E_UNKNOWNNAME, "unknown name gives DISP_E_UNKNOWNNAME");
  VARIANT wrong;
  memset(&wrong, 0, sizeof wrong);
  wrong.vt = VT_ARRAY | VT_VARIANT;
  wrong.u.parray = SafeArrayCreateVector(VT_VARIANT, 0, 2);
  hr = put(mail, "FromName", &wrong);
  check(hr == 0, "put of an array is refused by the setter without an exception");
  SafeArrayDestroy(wrong.u.parray);
  memset(&wrong, 0, sizeof wrong);
  wrong.vt = VT_DISPATCH;
  wrong.u.punkVal = mail;
  hr = put(mail, "FromName", &wrong);
  check(hr == 0, "put of an object is refused by the setter without an exception");
  check(put_text(mail, "FromName", "COM Client") == 0, "put FromName again");

  int32_t sent = call(mail, "SendMail", "mail_com_client", &hr);
  check(hr == 0 && sent == 1, "sendmail answers 1");
  printf("sendmail returned %d\n", sent);
  check(mail->lpVtbl->Release(mail) == 0, "Release");

  /* 2. A subject that tries to add a header line. */
  mail = create();
  if (mail) {
    put_text(mail, "toAddress", "bob@example.test");
    put_text(mail, "FromAddress", "sender@example.test");
    put_text(mail, "subject", "Injected\r\nBcc: evil@example.test");
    put_text(mail, "TextBody", "Body of the injection attempt");
    put_text(mail, "mailHost", host);
    sent = call(mail, "sendmail", NULL, &hr);
    check(hr == 0, "sendmail of the injection attempt answers");
    mail->lpVtbl->Release(mail);
  }

  /* 3. An empty message. */
  mail = create();
  if (mail) {
    put_text(mail, "toAddress", "bob@example.test");
    put_text(mail, "mailHost", host);
    sent = call(mail, "sendmail", NULL, &hr);
    check(hr == 0 && sent == -99, "an empty message answers -99");
    mail->lpVtbl->Release(mail);
  }

  /* 4. An unreachable host (nothing listens on port 1). */
  mail = create();
  if (mail) {
    put_text(mail, "toAddress", "bob@example.test");
    put_text(mail, "FromAddress", "sender@example.test");
    put_text(mail, "subject", "Nowhere");
    put_text(mail, "TextBody", "Never sent");
    put_text(mail, "mailHost", "127.0.0.1:1");
    sent = call(mail, "sendmail", NULL, &hr);
    check(hr == 0 && sent == 0, "an unreachable host answers 0");
    mail->lpVtbl->Release(mail);
  }

  CoUninitialize();
  printf("%s\n", failed == 0 ? "all checks passed" : "some checks failed");
  return failed == 0 ? 0 : 1;
}
