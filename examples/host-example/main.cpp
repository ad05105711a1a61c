// host_example: a small C++ class exposed to the host runtime and then used only late-bound,
// the way Kordal+'s IDispatch layer and scripts reach host objects.
#include <cstdio>
#include <string>

#include "host/host.h"

namespace {

// An account with a balance, a hidden audit counter and an indexed access to its history.
class Account : public host::Object {
 public:
  std::string cOwner;
  double nBalance = 0;
  int32_t nAudit = 0;
  host::Array aHistory = host::Array::New();

  void Init(const std::string& owner) { cOwner = owner; }
  double Deposit(double amount) {
    if (amount <= 0) {
      host::RaiseError(host::EG_ARG, "deposit must be positive", 1, nullptr, host::Tag::Float);
      return nBalance;
    }
    nBalance += amount;
    aHistory.Append(amount);
    ++nAudit;
    return nBalance;
  }
  // By-reference out-argument: the caller's variable receives the count.
  bool LastDeposit(host::Usual& count) {
    count = int32_t(aHistory.Len());
    return aHistory.Len() > 0;
  }
};

host::Register reg([] {
  host::ClassDef<Account>("Account")
      .Field("cOwner", &Account::cOwner)
      .Field("nBalance", &Account::nBalance, host::Visibility::Protected)
      .Field("nAudit", &Account::nAudit, host::Visibility::Hidden)
      .Init(&Account::Init)
      .Method("Deposit", &Account::Deposit)
      .Method("LastDeposit", &Account::LastDeposit)
      .Access("Balance", [](Account& a) { return a.nBalance; })
      .Access("History", [](Account& a, int32_t i) { return a.aHistory.Get(size_t(i)); })
      .Assign("Owner", [](Account& a, const std::string& v) { a.cOwner = v; });
});

}  // namespace

int main(int argc, char** argv) {
  host::SetCommandLine(argc, argv);
  int rc = 0;
  // Nothing may escape main: everything runs inside the runtime's boundary.
  bool ok = host::Boundary([&] {
    host::Usual acct = host::CreateInstance("Account", "Ada");
    host::Send(acct, "Deposit", 100.0);
    host::Send(acct, "Deposit", 20.5);
    host::Usual n;
    host::Send(acct, "LastDeposit", host::Usual::Ref(n));
    std::printf("%s\n", host::VersionText().data());
    std::printf("owner %s, balance %s, deposits %s, second %s\n", host::AsString(host::IVarGet(acct, "cOwner")).c_str(),
                host::AsString(host::IVarGet(acct, "Balance")).c_str(), host::AsString(n).c_str(),
                host::AsString(host::IVarGet(acct, "History", 2)).c_str());
    host::IVarPut(acct, "Owner", "Grace");
    // A rejected call: the error reaches the recover branch of a protected block.
    host::Usual caught =
        host::ProtectErrors([&] { return host::Send(acct, "Withdraw", 5); }, [](const host::Usual& e) { return e; });
    if (auto* e = host::ObjectAs<host::Error>(caught))
      std::printf("refused: %s\n", host::ErrorText(*e).c_str());
    else
      rc = 1;
    std::printf("owner now %s\n", host::AsString(host::IVarGet(acct, "cOwner")).c_str());
  });
  return ok ? rc : 1;
}
