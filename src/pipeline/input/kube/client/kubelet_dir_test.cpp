#include "pipeline/input/kube/client/kubelet_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input::kube::client {
namespace {

using Annotations = std::map<std::string, std::string>;

constexpr std::string_view kWarning = "annotation kubernetes.io/config.hash value";

std::shared_ptr<PodInfo> pod(std::string id, const Annotations& annotations, std::string ns = "shop",
                             std::string name = "web-0", const Annotations& sources = {}) {
  auto p = std::make_shared<PodInfo>();
  p->ID = std::move(id);
  p->Name = std::move(name);
  p->Namespace = std::move(ns);
  for (const auto& [k, v] : annotations) {
    p->Metadata.Annotations[k] = v;
    auto s = sources.find(k);
    p->Metadata.AnnotationSources[k] = s != sources.end() ? s->second : "pod";
  }
  return p;
}

// The annotations of a mirror pod whose static pod has the hash h.
Annotations mirror(const std::string& h) {
  return {{"kubernetes.io/config.hash", h}, {"kubernetes.io/config.mirror", h}};
}

Annotations hashOnly(const std::string& h) { return {{"kubernetes.io/config.hash", h}}; }

// The names an API server gives that become folders: each must be one
// plain path element, or the caller leaves it unread, warned once.
TEST(KubeletDirTest, NamesThatBecomeFoldersMustEachBeOnePlainPathElement) {
  struct Case {
    std::string name;
    std::string id, ns, podName;
    std::string what, value;
    bool plain;
    std::string warning;  // a part of the one warning
  };
  const std::vector<Case> cases = {
      {"plain", "uid-1", "shop", "web-0", "volume name", "logs", true, ""},
      {"no name asked", "uid-2", "shop", "web-0", "", "", true, ""},
      {"volume name climbs", "uid-3", "shop", "web-0", "volume name", "../../x", false, "volume name \"../../x\""},
      {"volume name is ..", "uid-4", "shop", "web-0", "volume name", "..", false, "volume name \"..\""},
      {"container name with a slash", "uid-5", "shop", "web-0", "container name", "a/b", false,
       "container name \"a/b\""},
      {"empty container name", "uid-6", "shop", "web-0", "container name", "", false, "container name \"\""},
      {"uid climbs", "../uid-7", "shop", "web-0", "volume name", "logs", false, "pod uid \"../uid-7\""},
      {"uid is .", ".", "shop", "web-0", "", "", false, "pod uid \".\""},
      {"namespace is absolute", "uid-8", "/shop", "web-0", "", "", false, "namespace \"/shop\""},
      {"pod name with NUL", "uid-9", "shop", std::string("web\0", 4), "", "", false, "pod name \"web\\x00\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture logs;
    auto p = pod(c.id, {}, c.ns, c.podName);
    EXPECT_EQ(PathNamesPlain(*p, c.what, c.value), c.plain);
    EXPECT_EQ(PathNamesPlain(*p, c.what, c.value), c.plain);
    if (c.plain) {
      EXPECT_EQ(logs.CountLevel("WARN"), 0) << logs.Text();
    } else {
      EXPECT_EQ(logs.CountLevel("WARN"), 1) << logs.Text();
      EXPECT_EQ(logs.Count(c.warning + " given by the API server is not one plain path element"), 1) << logs.Text();
    }
  }
}

TEST(KubeletDirTest, TheHashNamesTheFoldersOnlyOfAMirrorPodThatNamesNoOtherPod) {
  struct Case {
    std::string name;
    Annotations annotations;
    Annotations sources;
    // Other pods of the node, by uid, with their annotations.
    std::map<std::string, Annotations> others;
    std::string want;
    int warnings;
  };
  const std::vector<Case> cases = {
      {"no hash", {}, {}, {}, "pod-id", 0},
      {"the hash is the pod's own uid", mirror("pod-id"), {}, {}, "pod-id", 0},
      {"mirror pod", mirror("3f2c9a-Ab"), {}, {}, "3f2c9a-Ab", 0},
      {"mirror pod among others", mirror("h1"), {}, {{"bank-uid", {}}, {"other", mirror("h2")}}, "h1", 0},
      {"64 bytes", mirror(std::string(64, 'a')), {}, {}, std::string(64, 'a'), 0},
      {"hash without config.mirror", hashOnly("h1"), {}, {}, "pod-id", 1},
      {"config.mirror differs", {{"kubernetes.io/config.hash", "h1"}, {"kubernetes.io/config.mirror", "h2"}}, {}, {},
       "pod-id", 1},
      {"hash lent by the namespace", mirror("h1"), {{"kubernetes.io/config.hash", "namespace"}}, {}, "pod-id", 1},
      {"config.mirror lent by a configuration resource", mirror("h1"),
       {{"kubernetes.io/config.mirror", "configuration:c1"}}, {}, "pod-id", 1},
      {"hash is another known pod's uid", mirror("bank-uid"), {}, {{"bank-uid", {}}}, "pod-id", 1},
      {"hash without config.mirror is another pod's uid", hashOnly("bank-uid"), {}, {{"bank-uid", {}}}, "pod-id", 1},
      {"another pod claims the hash too", mirror("h1"), {}, {{"twin", mirror("h1")}}, "pod-id", 1},
      {"another pod claims the hash without config.mirror", mirror("h1"), {}, {{"twin", hashOnly("h1")}}, "pod-id",
       1},
      {"65 bytes", mirror(std::string(65, 'a')), {}, {}, "pod-id", 1},
      {"climb", mirror("../x"), {}, {}, "pod-id", 1},
      {"slash", mirror("a/b"), {}, {}, "pod-id", 1},
      {"empty", mirror(""), {}, {}, "pod-id", 1},
      {"dot", mirror("a.b"), {}, {}, "pod-id", 1},
      {"new line", mirror("a\nb"), {}, {}, "pod-id", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture logs;
    auto book = std::make_shared<KubeletPods>();
    for (const auto& [uid, a] : c.others) {
      auto other = pod(uid, a, "bank", "teller-" + uid);
      other->NodePods = book;
      book->Put(other, true);
    }
    auto p = pod("pod-id", c.annotations, "shop", "web-0", c.sources);
    p->NodePods = book;
    book->Put(p, true);
    EXPECT_EQ(KubeletPodLogDir("/var/log/pods", *p), "/var/log/pods/shop_web-0_" + c.want);
    EXPECT_EQ(KubeletPodUID(*p), c.want);
    EXPECT_EQ(logs.Count("shop/web-0: annotation kubernetes.io/config.hash"), c.warnings) << logs.Text();
    EXPECT_EQ(logs.CountLevel("WARN"), c.warnings) << logs.Text();

    // Without a book only what the pod says of itself counts.
    if (c.others.empty() && (c.want != "pod-id" || c.warnings > 0)) {
      auto loose = pod("loose-" + c.name, c.annotations, "shop", "web-0", c.sources);
      const std::string want = c.want == "pod-id" ? loose->ID : c.want;
      EXPECT_EQ(KubeletPodUID(*loose), want);
    }
  }
}

TEST(KubeletDirTest, ARefusedHashIsWarnedAboutOncePerPodAndValue) {
  testsupport::LogCapture logs;
  auto book = std::make_shared<KubeletPods>();
  auto bank = pod("bank-uid", {}, "bank", "teller");
  book->Put(bank, true);
  auto mallory = pod("mallory-uid", mirror("bank-uid"), "mallory", "m");
  mallory->NodePods = book;
  book->Put(mallory, true);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(KubeletPodUID(*mallory), "mallory-uid");
  EXPECT_EQ(logs.Count("mallory/m: annotation kubernetes.io/config.hash value \"bank-uid\" is the uid of "
                               "another pod of this node; using the pod ID mallory-uid"),
            1)
      << logs.Text();

  // Another value of the same pod, and the same value of another pod.
  auto again = pod("mallory-uid", hashOnly("x1"), "mallory", "m");
  again->NodePods = book;
  book->Put(again, true);
  EXPECT_EQ(KubeletPodUID(*again), "mallory-uid");
  EXPECT_EQ(KubeletPodUID(*again), "mallory-uid");
  auto eve = pod("eve-uid", mirror("bank-uid"), "eve", "e");
  eve->NodePods = book;
  book->Put(eve, true);
  EXPECT_EQ(KubeletPodUID(*eve), "eve-uid");
  EXPECT_EQ(logs.Count(kWarning), 3) << logs.Text();

  // A pod without a book is warned about once per value too.
  auto loose = pod("loose-uid", hashOnly("x1"), "shop", "l");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(KubeletPodUID(*loose), "loose-uid");
  EXPECT_EQ(logs.Count("shop/l: annotation kubernetes.io/config.hash value \"x1\""), 1) << logs.Text();
}

std::vector<std::string> ids(const std::vector<std::shared_ptr<const PodInfo>>& pods) {
  std::vector<std::string> out;
  for (const auto& p : pods) out.push_back(p->ID);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(KubeletDirTest, APodArrivingUnderAClaimedUidTakesTheClaimAwayForGood) {
  auto book = std::make_shared<KubeletPods>();
  auto mallory = pod("mallory-uid", mirror("bank-uid"), "mallory", "m");
  mallory->NodePods = book;
  EXPECT_TRUE(book->Put(mallory, true).empty());
  // Before bank is known the hash looks like a static pod's.
  EXPECT_EQ(KubeletPodUID(*mallory), "bank-uid");

  auto bank = pod("bank-uid", {}, "bank", "teller");
  bank->NodePods = book;
  EXPECT_EQ(ids(book->Put(bank, true)), std::vector<std::string>{"mallory-uid"});
  EXPECT_EQ(KubeletPodUID(*mallory), "mallory-uid");

  // Bank's folders may outlive it: its uid stays refused to mallory.
  EXPECT_TRUE(book->Remove("bank-uid").empty());
  EXPECT_EQ(KubeletPodUID(*mallory), "mallory-uid");
  // Even once the book has forgotten bank.
  auto small = std::make_shared<KubeletPods>(1);
  auto m2 = pod("m2", mirror("b2"), "mallory", "m");
  m2->NodePods = small;
  small->Put(m2, true);
  small->Put(pod("b2", {}), true);
  EXPECT_EQ(KubeletPodUID(*m2), "m2");
  small->Remove("b2");
  small->Put(pod("x", {}), true);
  small->Remove("x");
  EXPECT_EQ(KubeletPodUID(*m2), "m2");
}

TEST(KubeletDirTest, TwoClaimsOfOneHashHonourNeitherUntilOneGoes) {
  auto book = std::make_shared<KubeletPods>();
  auto a = pod("a-uid", mirror("h1"), "kube-system", "etcd-node-1");
  a->NodePods = book;
  book->Put(a, true);
  EXPECT_EQ(KubeletPodUID(*a), "h1");

  auto b = pod("b-uid", mirror("h1"), "mallory", "etcd");
  b->NodePods = book;
  EXPECT_EQ(ids(book->Put(b, true)), std::vector<std::string>{"a-uid"});
  EXPECT_EQ(KubeletPodUID(*a), "a-uid");
  EXPECT_EQ(KubeletPodUID(*b), "b-uid");

  // b drops its claim: a is the only claimant again and is reported anew.
  auto b2 = pod("b-uid", {}, "mallory", "etcd");
  b2->NodePods = book;
  EXPECT_EQ(ids(book->Put(b2, true)), std::vector<std::string>{"a-uid"});
  EXPECT_EQ(KubeletPodUID(*a), "h1");

  // A pod without containers claims too; its departure gives the hash back.
  auto c = pod("c-uid", mirror("h1"), "mallory", "idle");
  EXPECT_EQ(ids(book->Put(c, false)), std::vector<std::string>{"a-uid"});
  EXPECT_EQ(KubeletPodUID(*a), "a-uid");
  EXPECT_EQ(ids(book->Remove("c-uid")), std::vector<std::string>{"a-uid"});
  EXPECT_EQ(KubeletPodUID(*a), "h1");
}

TEST(KubeletDirTest, AListRemovesThePodsItDidNotReportAndReportsAgainOnlyWhatItListed) {
  auto book = std::make_shared<KubeletPods>();
  auto a = pod("a-uid", mirror("h1"), "kube-system", "a");
  auto b = pod("b-uid", mirror("h1"), "kube-system", "b");
  a->NodePods = book;
  b->NodePods = book;
  book->Put(a, true);
  book->Put(b, true);
  EXPECT_EQ(KubeletPodUID(*a), "a-uid");

  book->BeginList();
  // b, not listed yet, is left to the list: nothing is reported again.
  auto v = pod("victim", {});
  EXPECT_TRUE(book->Put(v, true).empty());
  EXPECT_TRUE(book->Put(a, true).empty());
  // b is not in the list: it goes, and a is the only claimant again.
  EXPECT_EQ(ids(book->EndList()), std::vector<std::string>{"a-uid"});
  EXPECT_EQ(KubeletPodUID(*a), "h1");
  EXPECT_EQ(KubeletPodUID(*b), "b-uid");
}

// A list cut short forgets, when the next begins, the pods it reported
// first; pods a complete list or the watch reported before stay, as do
// those the cut list only reported again.
TEST(KubeletDirTest, AListCutShortForgetsThePodsItReportedFirst) {
  auto book = std::make_shared<KubeletPods>();
  auto known = pod("known", {});
  auto watched = pod("watched", {});
  auto fresh = pod("fresh", {});
  auto later = pod("later", {});
  book->BeginList();
  book->Put(known, true);
  EXPECT_TRUE(book->EndList().empty());
  book->Put(watched, true);  // a watch event

  EXPECT_TRUE(book->BeginList().dropped.empty());  // the last list ended
  book->Put(known, true);
  book->Put(fresh, true);
  // Cut short: the next list begins without an end.
  auto cut = book->BeginList();
  EXPECT_EQ(cut.dropped, std::vector<std::string>{"fresh"});
  book->Put(later, true);
  book->Put(known, true);
  // The list that ends keeps what it listed, and removes the watched pod
  // it did not list.
  EXPECT_TRUE(book->EndList().empty());
  EXPECT_TRUE(book->BeginList().dropped.empty());
  book->Put(fresh, true);
  cut = book->BeginList();
  EXPECT_EQ(cut.dropped, std::vector<std::string>{"fresh"});
}

// The source changes the book while factories plan pods on other tasks.
TEST(KubeletDirTest, TheBookIsReadWhileTheSourceChangesIt) {
  testsupport::LogCapture logs;
  auto book = std::make_shared<KubeletPods>(8);
  auto mallory = pod("mallory-uid", mirror("bank-uid"), "mallory", "m");
  mallory->NodePods = book;
  book->Put(mallory, true);
  std::atomic<bool> done{false};
  std::vector<std::jthread> planners;
  for (int i = 0; i < 3; ++i)
    planners.emplace_back([&] {
      while (!done) {
        const std::string uid = KubeletPodUID(*mallory);
        EXPECT_TRUE(uid == "bank-uid" || uid == "mallory-uid") << uid;
      }
    });
  for (int i = 0; i < 2000; ++i) {
    auto bank = pod(i % 2 == 0 ? "bank-uid" : "x-" + std::to_string(i), {}, "bank", "teller");
    book->Put(bank, true);
    if (i == 0) {
      EXPECT_EQ(KubeletPodUID(*mallory), "mallory-uid");
    }
    book->BeginList();
    book->Put(mallory, true);
    book->EndList();
  }
  done = true;
  planners.clear();
  // Once mallory was refused bank's uid it stays refused.
  EXPECT_EQ(KubeletPodUID(*mallory), "mallory-uid");
}

}  // namespace
}  // namespace quorvand::pipeline::input::kube::client
