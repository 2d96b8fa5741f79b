/*
 * Drives the invitation view together with its real model and a scripted service. Showing the view
 * posts a load, the model calls the service through its executors, and the answer comes back as a
 * phase that the view draws; clicks and stepper changes go the other way. Most tests use
 * hand-driven executors, so work runs when the fixture's settle drains it and the phases in
 * between can be seen. Two tests near the end use the real Qt executors, with locks around what
 * the threads share.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QLineEdit>
#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTimer>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "TestSupport/OffscreenApplication.hpp"
#include "ZozoridOziza/DizevuLook.hpp"
#include "ZozoridOziza/Views/InvitationFlowView.hpp"
#include "ZozoridOziza/Views/QtMainActorTasks.hpp"
#include "ZozoridOziza/Views/QtPlatform.hpp"

namespace {

using namespace ZozoridOziza;
using namespace ZozoridOziza::Views;
using CorvaneRaveded::InvitationAcceptanceStatus;
using CorvaneRaveded::InvitationCreated;
using CorvaneRaveded::InvitationLink;
using CorvaneRaveded::InvitationPreview;
using CorvaneRaveded::OperationResult;
using CorvaneRaveded::RosterIntent;
using M = InvitationFlowModel;

// The application must exist before a view is built or the clipboard is used, so it is made ahead
// of the first test.
class InvitationFlowViewTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { CorvaneTesting::offscreenApplication(); }
};

const std::string dizevuID(32, 'a');
const InvitationLink link{std::string(40, 'k')};
// The answer that the fake services give to createInvitation. Tests compare the model's phase, the
// shown link and the pasteboard with this one value.
const InvitationCreated created{"inv-1", std::string(40, 't'), "corvane://invite/" + std::string(40, 't'), 9};

// A relay whose answers the test sets; calls may come from any thread.
struct FakeService final : InvitationFlowServing {
  // Guards the counter and the scripted answers, since service calls can run on pool threads while
  // the test reads them.
  std::mutex mutex;
  int calls = 0;
  bool failIntent = false;
  std::optional<RosterIntent::State> intentState;
  int callCount() {
    std::lock_guard lock(mutex);
    return calls;
  }
  void count() {
    std::lock_guard lock(mutex);
    ++calls;
  }
  InvitationPreview invitationPreview(const InvitationLink&) override {
    count();
    return {"inv-1", dizevuID, "Atlas", "Mara", 1};
  }
  std::pair<InvitationPreview, InvitationAcceptanceStatus> acceptInvitation(const InvitationLink&) override {
    count();
    return {InvitationPreview{"inv-1", dizevuID, "Atlas", "Mara", 1},
            InvitationAcceptanceStatus{"inv-1", InvitationAcceptanceStatus::State::active, 1}};
  }
  InvitationAcceptanceStatus invitationAcceptanceStatus(const InvitationLink&) override {
    count();
    return {"inv-1", InvitationAcceptanceStatus::State::active, 1};
  }
  InvitationCreated createInvitation(const std::string&, std::uint64_t) override {
    count();
    return created;
  }
  RosterIntent rosterIntent(const std::string&) override {
    count();
    // Taken after count() has returned, because count() locks the same mutex. A std::mutex cannot
    // be locked twice by one thread, so moving this line up would hang the call.
    std::lock_guard lock(mutex);
    if (failIntent) throw std::runtime_error("unreachable");
    RosterIntent intent;
    // With no state set the intent reads as fulfilled, which leaves nothing pending and lets the
    // owner's load end in Ready.
    intent.state = intentState.value_or(RosterIntent::State::fulfilled);
    return intent;
  }
  OperationResult publishPendingInvitations(const std::string&) override {
    count();
    OperationResult result;
    result.status = OperationResult::Status::rejected;
    return result;
  }
};

std::vector<std::string> texts(const QWidget& view) { return CorvaneTesting::visibleTexts(view); }

// The order of the members matters. They are destroyed in reverse, so the view goes before the
// model, and both go before the executors and the pasteboard they were given.
struct InvitationFlowFixture {
  std::shared_ptr<FakeService> service = std::make_shared<FakeService>();
  ManualMainActorTasks tasks;
  MemoryPasteboard pasteboard;
  std::unique_ptr<M> model;
  std::unique_ptr<InvitationFlowView> view;

  explicit InvitationFlowFixture(M::Mode mode) {
    model = std::make_unique<M>(std::move(mode), service, tasks);
    view = std::make_unique<InvitationFlowView>(*model, pasteboard);
  }
  // Lets the view and the model run everything that is due.
  void settle() {
    // One pass is not enough: handling events can queue work, and draining that work can change
    // the model and ask for a redraw. Three rounds cover a call, its answer and what follows from
    // it, and the last settle draws the result.
    for (int i = 0; i < 3; ++i) {
      CorvaneTesting::settle();
      tasks.drain();
    }
    CorvaneTesting::settle();
  }
  void show() {
    CorvaneTesting::showAndSettle(*view, 480, 320);
    settle();
  }
};

TEST_F(InvitationFlowViewTest, OwnerFormLoadsOnShowAndOffersTheStepper) {
  InvitationFlowFixture f(M::OwnerMode{dizevuID});
  // Building the model and the view makes no call; the load starts when the view is shown.
  EXPECT_EQ(f.service->callCount(), 0);
  f.show();
  EXPECT_EQ(f.service->callCount(), 1);  // the check for pending approvals
  EXPECT_EQ(f.model->phase(), M::Phase(M::Ready{}));
  EXPECT_EQ(f.view->width(), 480);
  ASSERT_NE(f.view->expiryStepper(), nullptr);
  // The stepper starts at 24 hours and runs from 1 to 168, which is seven days.
  EXPECT_EQ(f.view->expiryStepper()->value(), 24);
  EXPECT_EQ(f.view->expiryStepper()->minimum(), 1);
  EXPECT_EQ(f.view->expiryStepper()->maximum(), 168);
  EXPECT_EQ(f.view->expiryStepper()->text(), "Expires in 24 hours");
  f.view->expiryStepper()->stepUp();
  EXPECT_EQ(f.model->expiryHours(), 25);
  f.settle();
  // Values outside the range are pulled to its nearest end, so 500 reaches the model as 168 and 0
  // as 1.
  f.view->expiryStepper()->setValue(500);
  EXPECT_EQ(f.model->expiryHours(), 168);
  f.settle();
  f.view->expiryStepper()->setValue(0);
  EXPECT_EQ(f.model->expiryHours(), 1);
  f.settle();
  EXPECT_EQ(texts(*f.view).front(), "Invite someone");
  ASSERT_NE(f.view->primaryButton(), nullptr);
  EXPECT_EQ(f.view->primaryButton()->text(), "Create invitation");
}

// Every step of the stepper reaches the model, and the model's change leaves the same stepper, with
// the focus, under the person's hands: two Ups make 26, typing "48" makes 48, and an arrow held down
// keeps stepping.
TEST_F(InvitationFlowViewTest, TheExpiryStepperKeepsTheKeyboardThroughTheModelsChanges) {
  InvitationFlowFixture f(M::OwnerMode{dizevuID});
  f.show();
  f.view->activateWindow();
  // Kept to compare with later: if the view drew a new stepper after a change, the pointers would
  // differ even with the same value shown.
  QSpinBox* stepper = f.view->expiryStepper();
  ASSERT_NE(stepper, nullptr);
  stepper->setFocus();
  f.settle();
  // The keys below go to whichever widget has the focus. Without one the pointer would be null, so
  // the test has to stop here.
  ASSERT_EQ(QApplication::focusWidget(), stepper);

  const auto press = [&](Qt::Key key, bool autoRepeat = false) {
    // Built by hand because the event has to carry the auto-repeat flag of a held key. Only the
    // press is sent; the release comes later as a separate event.
    QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier, QString(), autoRepeat);
    QApplication::sendEvent(QApplication::focusWidget(), &down);
    f.settle();
  };
  press(Qt::Key_Up);
  press(Qt::Key_Up);
  EXPECT_EQ(f.model->expiryHours(), 26);
  EXPECT_EQ(f.view->expiryStepper(), stepper);
  EXPECT_EQ(QApplication::focusWidget(), stepper);
  EXPECT_EQ(stepper->text(), "Expires in 26 hours");

  // Selecting the number makes the first digit replace 26. The settle between the digits lets the
  // model's 4 come back to the view before the 8 is typed; if that reset the text or the cursor,
  // the result would not be 48.
  stepper->selectAll();
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_4);
  f.settle();
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_8);
  f.settle();
  EXPECT_EQ(f.model->expiryHours(), 48);
  EXPECT_EQ(stepper->value(), 48);

  // Held down: the first press and the key's repeats keep stepping (the box may add steps of its
  // own while the key stays down) until the key comes up.
  for (int i = 0; i < 5; ++i) press(Qt::Key_Down, i > 0);
  // Ends the hold. Without the release the spin box could keep stepping by itself, and the value
  // read below might still move.
  QKeyEvent up(QEvent::KeyRelease, Qt::Key_Down, Qt::NoModifier);
  QApplication::sendEvent(QApplication::focusWidget(), &up);
  f.settle();
  const std::int64_t held = f.model->expiryHours();
  // Five presses were sent, but the check asks for only two steps down from 48, so 46 or less
  // passes. The exact number depends on the box's own repeat timing.
  EXPECT_LE(held, 48 - 2);
  EXPECT_EQ(stepper->value(), held);
  EXPECT_EQ(f.view->expiryStepper(), stepper);
  EXPECT_EQ(QApplication::focusWidget(), stepper);

  // A change of phase draws the form anew; the focus goes to the new form's control of that role.
  f.model->load();
  f.settle();
  ASSERT_NE(f.view->expiryStepper(), nullptr);
  // The new stepper takes its value from the model, so the hours chosen before the reload are
  // kept.
  EXPECT_EQ(f.view->expiryStepper()->value(), held);
  EXPECT_EQ(QApplication::focusWidget(), f.view->expiryStepper());
}

TEST_F(InvitationFlowViewTest, CreatingShowsTheLinkThatCopyPutsOnThePasteboard) {
  InvitationFlowFixture f(M::OwnerMode{dizevuID});
  f.show();
  CorvaneTesting::click(*f.view->primaryButton());
  // Events are processed but the executors are not drained, which holds the model in Working long
  // enough to look at it.
  CorvaneTesting::settle();
  EXPECT_EQ(f.model->phase(), M::Phase(M::Working{}));
  EXPECT_EQ(f.view->primaryButton(), nullptr);  // the owner's primary shows only when ready
  f.settle();
  EXPECT_EQ(f.model->phase(), M::Phase(M::Created{created}));
  const auto shown = texts(*f.view);
  EXPECT_EQ(shown, (std::vector<std::string>{"Invite someone", "Invitation ready", created.deepLink, "Copy link",
                                             "Publish pending members"}));
  // Overwritten first, so the link can only get there through the click.
  f.pasteboard.setString("something else");
  CorvaneTesting::click(*CorvaneTesting::findButton(*f.view, "Copy link"));
  EXPECT_EQ(f.pasteboard.text(), created.deepLink);
  // The link can be selected and copied by hand too.
  EXPECT_TRUE(CorvaneTesting::findLabel(*f.view, QString::fromStdString(created.deepLink))->textInteractionFlags() &
              Qt::TextSelectableByMouse);
}

TEST_F(InvitationFlowViewTest, FailedPublicationShowsTheRedTextAndBothButtons) {
  InvitationFlowFixture f(M::OwnerMode{dizevuID});
  // The check that runs on showing throws, which must end in a phase with a message instead of
  // leaving the view at work. No invitation has been made yet, so the phase carries none.
  f.service->failIntent = true;
  f.show();
  EXPECT_EQ(f.model->phase(), M::Phase(M::PublicationFailed{std::nullopt, M::checkFailedText}));
  EXPECT_EQ(texts(*f.view), (std::vector<std::string>{"Invite someone",
                                                      "Pending approvals could not be checked. Try again.",
                                                      "Check pending approvals", "Publish pending members"}));
  // The colour is read from the label's palette and compared with the shared system red, so a
  // change to that shade needs no change here.
  const QColor red = CorvaneTesting::findLabel(*f.view, M::checkFailedText)->palette().color(QPalette::WindowText);
  const RGBA expected = systemColour(SystemColour::red, Appearance::light);
  EXPECT_EQ(red, QColor::fromRgbF(static_cast<float>(expected.red), static_cast<float>(expected.green),
                                  static_cast<float>(expected.blue)));
  // "Check pending approvals" loads again; "Publish" publishes.
  f.service->failIntent = false;
  CorvaneTesting::click(*CorvaneTesting::findButton(*f.view, "Check pending approvals"));
  f.settle();
  EXPECT_EQ(f.model->phase(), M::Phase(M::Ready{}));
  f.service->intentState = RosterIntent::State::pending;  // no snapshot: still nothing to publish
  f.model->publishPending();
  f.settle();
  EXPECT_EQ(f.model->phase(), M::Phase(M::PublicationFailed{std::nullopt, M::publishFailedText}));
}

TEST_F(InvitationFlowViewTest, InviteeSeesThePreviewAndAccepts) {
  InvitationFlowFixture f(M::InviteeMode{link});
  f.show();
  // The invitee sees who is inviting and to what before anything is accepted; loading only asks
  // for the preview.
  EXPECT_EQ(texts(*f.view), (std::vector<std::string>{"Dizevu invitation", "Atlas", "Invited by Mara",
                                                      "You will join as a member after an owner approves the signed "
                                                      "roster.",
                                                      "Accept invitation"}));
  CorvaneTesting::click(*f.view->primaryButton());
  f.settle();
  EXPECT_EQ(texts(*f.view), (std::vector<std::string>{"Dizevu invitation", "Active in Atlas."}));
  // Once the membership is active there is nothing left to do, so the button goes away.
  EXPECT_EQ(f.view->primaryButton(), nullptr);
}

TEST_F(InvitationFlowViewTest, CopyLinkReplacesTheSystemClipboard) {
  // The other tests use a pasteboard in memory; this one goes through Qt's clipboard. Text is put
  // there first to show that it is replaced.
  QGuiApplication::clipboard()->setText(QStringLiteral("held before"));
  QtPasteboard pasteboard;
  pasteboard.clearContents();
  pasteboard.setString(created.deepLink);
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), created.deepLink);
}

// Executors that refuse background work: the load that the view posts on showing throws on the main
// thread.
struct RefusingTasks final : MainActorTasks {
  ManualMainActorTasks inner;
  void onMain(std::function<void()> work) override { inner.onMain(std::move(work)); }
  void onMainAfter(std::chrono::steady_clock::duration delay, std::function<void()> work) override {
    inner.onMainAfter(delay, std::move(work));
  }
  // Throws at once on the calling thread, before the work can run, so the service is never
  // reached.
  void inBackground(std::function<void()>) override { throw std::runtime_error("secret detail"); }
};

TEST_F(InvitationFlowViewTest, ALoadThatThrowsOnShowIsLoggedAndTheApplicationGoesOn) {
  auto service = std::make_shared<FakeService>();
  RefusingTasks tasks;
  MemoryPasteboard pasteboard;
  M model(M::OwnerMode{dizevuID}, service, tasks);
  InvitationFlowView view(model, pasteboard);
  // The form is there before the view is shown, so its absence at the end proves that a redraw
  // took place.
  ASSERT_NE(view.expiryStepper(), nullptr);

  ::testing::internal::CaptureStderr();
  CorvaneTesting::showAndSettle(view, 480, 320);
  CorvaneTesting::settle();
  bool laterTaskRan = false;
  // Queued after the failure, to show that the event loop still delivers work.
  QTimer::singleShot(0, &view, [&] { laterTaskRan = true; });
  CorvaneTesting::settle();
  // Capturing ends before the first check, so a failing check can return without leaving stderr
  // redirected.
  const std::string written = ::testing::internal::GetCapturedStderr();

  const std::string line = "main thread task failed error_type=std.exception\n";
  // The expected line carries the kind of error and not the exception's text. The second search
  // starts one character further on, so it finds a repeat of the message but not the same one.
  const auto at = written.find(line);
  ASSERT_NE(at, std::string::npos) << written;
  EXPECT_EQ(written.find("main thread task failed", at + 1), std::string::npos) << written;
  EXPECT_EQ(service->callCount(), 0);
  // The change the model made before the failure is drawn, and the event loop runs what comes next.
  EXPECT_EQ(model.phase(), M::Phase(M::Working{}));
  EXPECT_EQ(view.expiryStepper(), nullptr);
  EXPECT_NE(view.findChild<QProgressBar*>(), nullptr);
  EXPECT_TRUE(laterTaskRan);
}

TEST_F(InvitationFlowViewTest, ModelOnQtTasksConcurrency) {
  // The real executors: service calls on pool threads, results back on the main thread.
  auto service = std::make_shared<FakeService>();
  {
    // The executors are declared before the model, so the model is destroyed first and never
    // outlives them.
    QtMainActorTasks tasks;
    M model(M::OwnerMode{dizevuID}, service, tasks);
    model.primaryAction();
    ASSERT_TRUE(QTest::qWaitFor([&] { return phaseIs<M::Created>(model.phase()); }, 10'000));
    model.load();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !phaseIs<M::Working>(model.phase()); }, 10'000));
    // A load after an invitation was made comes back to that invitation and not to the empty form.
    EXPECT_EQ(model.phase(), M::Phase(M::Created{created}));
  }
  // One call created the invitation and one came from the load. The count is read after the model
  // and the executors are gone.
  EXPECT_EQ(service->callCount(), 2);
}

// A service whose call waits until the test lets it go.
struct GatedService final : InvitationFlowServing {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  InvitationCreated createInvitation(const std::string&, std::uint64_t) override {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    // Waiting gives up the mutex, which is how the test can take it to set released. The condition
    // is checked again after a wake-up, so a spurious one does not let the call through.
    changed.wait(lock, [this] { return released; });
    return created;
  }
  // The remaining calls throw, so a model that asked for anything but the creation would not get a
  // normal answer.
  InvitationPreview invitationPreview(const InvitationLink&) override { throw std::logic_error("unused"); }
  std::pair<InvitationPreview, InvitationAcceptanceStatus> acceptInvitation(const InvitationLink&) override {
    throw std::logic_error("unused");
  }
  InvitationAcceptanceStatus invitationAcceptanceStatus(const InvitationLink&) override {
    throw std::logic_error("unused");
  }
  RosterIntent rosterIntent(const std::string&) override { throw std::logic_error("unused"); }
  OperationResult publishPendingInvitations(const std::string&) override { throw std::logic_error("unused"); }
};

TEST_F(InvitationFlowViewTest, AModelGoneWhileItsCallRunsConcurrency) {
  auto service = std::make_shared<GatedService>();
  auto tasks = std::make_unique<QtMainActorTasks>();
  auto model = std::make_unique<M>(M::OwnerMode{dizevuID}, service, *tasks);
  model->primaryAction();
  {
    std::unique_lock lock(service->mutex);
    // The call has to be running before the model goes. Without this wait the model could be
    // destroyed first and the test would miss the case it is about.
    service->changed.wait(lock, [&] { return service->entered; });
  }
  model.reset();
  {
    std::lock_guard lock(service->mutex);
    // Must happen before the executors are destroyed. They wait for the running call, and the call
    // waits for this flag, so the other order would never finish.
    service->released = true;
  }
  service->changed.notify_all();
  // The answer is posted for a model that is gone: the executors wait for the call, and the answer
  // finds nothing to change.
  tasks.reset();
  // Delivers anything that was posted to the main thread, so an answer that still reached for the
  // destroyed model would do it inside this test.
  CorvaneTesting::settle();
  std::lock_guard lock(service->mutex);
  EXPECT_TRUE(service->entered);
}

}  // namespace
