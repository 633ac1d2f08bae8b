// Windows built from their layouts, the application object's start-up steps, and the queue of
// pending calls, on the real toolkit.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "app/UnitFormSplash.h"
#include "platform/Application.h"
#include "platform/Controls.h"
#include "platform/Dialogs.h"
#include "platform/Exceptions.h"
#include "platform/System.h"
#include "platform/Thread.h"
#include "platform/gtk/Native.h"
#include "support/ChildProcess.h"
#include "support/EventLoop.h"

using namespace platform;
using namespace std::chrono_literals;

namespace {

// Serves the event loop until `done` or the deadline; false on the deadline.
class TFormTest : public TForm {
 public:
  using TForm::TForm;
  TLabel* Label1 = nullptr;
  std::string layout = "test-missing-control";

 protected:
  std::string LayoutName() const override { return layout; }
  void DeclarePublished(TPublished& published) override {
    published.Field("Label1", Label1);
    published.Handler("FormCreate", [](TObject*) {});
  }
};

template <const char* Layout>
class TFormWithLayout : public TFormTest {
 public:
  explicit TFormWithLayout(TComponent* owner) : TFormTest(owner) { layout = Layout; }
};

constexpr char kMissingControl[] = "test-missing-control";
constexpr char kUnknownHandler[] = "test-unknown-handler";
constexpr char kUnknownProperty[] = "test-unknown-property";

void ExpectLoadError(const std::function<void()>& load, const std::string& words) {
  try {
    load();
    ADD_FAILURE() << "the layout loaded";
  } catch (const EComponentError& e) {
    EXPECT_NE(std::string(e.what()).find(words), std::string::npos) << e.what();
  }
}

GdkRectangle FrameOf(TCustomForm& form) {
  GdkRectangle frame{};
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(form.NativeForm()->window));
  if (window) gdk_window_get_frame_extents(window, &frame);
  return frame;
}

struct TFormSeen : TFormTest {
  static inline TFormSeen* reference = nullptr;
  static inline bool sawItself = false;
  explicit TFormSeen(TComponent* owner) : TFormTest(owner) {
    sawItself = reference == this;
    layout = "tformsplash";
  }
  void DeclarePublished(TPublished&) override {}
};

// The published field has no control in this layout.
struct TFormBroken : TFormTest {
  static inline TFormBroken* reference = nullptr;
  using TFormTest::TFormTest;
};

struct TFormFailing : TFormTest {
  static inline TFormFailing* reference = nullptr;
  explicit TFormFailing(TComponent* owner) : TFormTest(owner) { layout = "tformsplash"; }
  void DeclarePublished(TPublished&) override {
    OnCreate = [](TObject*) { throw EArgumentException(u"The window cannot be made"); };
  }
};

}  // namespace

TEST(WindowsTest, LayoutErrorsAreClear) {
  ExpectLoadError([] { delete TCustomForm::Create<TFormWithLayout<kMissingControl>>(nullptr); },
                  "Control Label1 not found in layout test-missing-control");
  ExpectLoadError([] { delete TCustomForm::Create<TFormWithLayout<kUnknownHandler>>(nullptr); },
                  "Handler FormCreateMissing");
  ExpectLoadError([] { delete TCustomForm::Create<TFormWithLayout<kUnknownProperty>>(nullptr); },
                  "Property Txet not found in TLabel");
}

TEST(WindowsTest, SplashLayoutBindsItsControlsAndShowsCentredAtTheHeightGiven) {
  TFormSplash* splash = TCustomForm::Create<TFormSplash>(nullptr);
  ASSERT_NE(splash->Image, nullptr);
  ASSERT_NE(splash->Rectangle1, nullptr);
  ASSERT_NE(splash->Label1, nullptr);
  EXPECT_EQ(splash->Label1->Text(), u"iniciando...");
  EXPECT_EQ(splash->ClientWidth(), 440);
  EXPECT_EQ(splash->ClientHeight(), 220);
  EXPECT_EQ(splash->Rectangle1->FillColor(), claWhite);
  EXPECT_EQ(splash->Rectangle1->StrokeColor(), claGainsboro);
  ASSERT_EQ(splash->Image->MultiResBitmap().size(), 2u);

  splash->SetHeight(320);
  splash->Label1->SetVisible(false);
  splash->SetFormStyle(TFormStyle::StayOnTop);
  splash->Show();
  ASSERT_TRUE(testsupport::ServeUntil(
      [&] { return FrameOf(*splash).width == 440 && FrameOf(*splash).height == 320; }));
  GdkRectangle screen{};
  gdk_monitor_get_geometry(gdk_display_get_primary_monitor(gdk_display_get_default()), &screen);
  const GdkRectangle frame = FrameOf(*splash);
  EXPECT_EQ(frame.x, (screen.width - 440) / 2);
  EXPECT_EQ(frame.y, (screen.height - 320) / 2);
  EXPECT_FALSE(gtk_widget_get_visible(splash->Label1->NativeControl()->widget));
  EXPECT_FALSE(gtk_window_get_decorated(splash->NativeForm()->window));
  delete splash;
}

// Before the main window exists a dialog belongs to the window that shows (the splash), not to
// a window still hidden, nor to another dialog.
TEST(WindowsTest, ADialogBeforeTheMainWindowBelongsToTheWindowInFront) {
  ASSERT_EQ(Application->MainForm(), nullptr);
  TFormSplash* hidden = TCustomForm::Create<TFormSplash>(nullptr);
  EXPECT_EQ(DialogParent(), nullptr);
  TFormSplash* splash = TCustomForm::Create<TFormSplash>(nullptr);
  splash->Show();
  GtkWidget* other = gtk_message_dialog_new(splash->NativeForm()->window, GTK_DIALOG_MODAL,
                                            GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "another dialog");
  gtk_widget_show(other);
  ASSERT_TRUE(testsupport::ServeUntil([&] { return gtk_widget_get_mapped(other); }));
  EXPECT_EQ(DialogParent(), splash->NativeForm()->window);
  gtk_widget_destroy(other);
  delete splash;
  delete hidden;
}

TEST(WindowsTest, CreateFormFillsTheReferenceBeforeTheConstructorAndClearsItOnFailure) {
  // A layout error while building: the reference is cleared again and the error passes.
  TApplication failing;
  failing.CreateForm(TFormBroken::reference);
  EXPECT_THROW(failing.Run(), EComponentError);
  EXPECT_EQ(TFormBroken::reference, nullptr);
  EXPECT_EQ(failing.MainForm(), nullptr);

  // Run never returns (Terminate ends the process), so the window is looked at from inside the
  // loop, in a child, and reported on standard error.
  const testsupport::ChildEnd end = testsupport::RunInChild([] {
    TApplication application;
    application.CreateForm(TFormSeen::reference);
    std::fprintf(stderr, "registered, built: %d\n", TFormSeen::reference != nullptr);
    TThread::Queue([&] {
      std::fprintf(stderr, "in the loop: saw itself %d, main form %d, visible %d\n",
                   TFormSeen::sawItself, application.MainForm() == TFormSeen::reference,
                   TFormSeen::reference && TFormSeen::reference->Visible());
      application.Terminate();
    });
    application.Run();
  });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(end.standardError,
            "registered, built: 0\n"
            "in the loop: saw itself 1, main form 1, visible 1\n");
}

// Closing the main window ends the process where the close is handled, however deep in waits:
// nothing queued after it runs, no waiting call resumes, nothing after the event loop runs, and
// a thread still at work does not keep the process alive.
TEST(WindowsTest, TerminateEndsTheProcessAtOnceFromInsideNestedWaits) {
  const testsupport::ChildEnd end = testsupport::RunInChild([] {
    std::thread([] {
      for (;;) std::this_thread::sleep_for(10ms);
    }).detach();
    TThread::Queue([] {
      std::fputs("outer waits\n", stderr);
      WaitServingEvents([] { return false; });
      std::fputs("outer resumed\n", stderr);
    });
    TThread::Queue([] {
      std::fputs("inner waits\n", stderr);
      WaitServingEvents([] {
        Application->Terminate();
        return true;
      });
      std::fputs("inner resumed\n", stderr);
    });
    TThread::Queue([] { std::fputs("queued after\n", stderr); });
    RunProgram([] {
      Application->Run();
      std::fputs("after the loop\n", stderr);
    });
  });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(end.standardError, "outer waits\ninner waits\n");
}

// An error that escapes the creation handler ends the program: the two-line report on standard
// error, exit status 1, and the window is never shown.
TEST(WindowsTest, AnErrorInTheCreationHandlerEndsTheProgramWithStatus1) {
  const testsupport::ChildEnd end = testsupport::RunInChild([] {
    RunProgram([] {
      Application->CreateForm(TFormFailing::reference);
      Application->Run();
    });
  });
  ASSERT_TRUE(end.exited);
  EXPECT_EQ(end.status, 1);
  EXPECT_TRUE(::testing::internal::RE::FullMatch(
      end.standardError,
      "Exception EArgumentException in module [^ ]+ at [0-9A-F]{16}\\.\n"
      "The window cannot be made\\.\n"))
      << end.standardError;
}

TEST(WindowsTest, ProcessMessagesMakesOnePassAndReturnsWhenNothingIsPending) {
  const auto start = std::chrono::steady_clock::now();
  Application->ProcessMessages();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(WindowsTest, QueuedCallsRunInOrderOnTheMainThreadAndSurviveErrors) {
  std::vector<String> shown;
  platform::testing::SetMessageDialogHook([&](const String& message, TMsgDlgType type) {
    EXPECT_EQ(type, TMsgDlgType::mtError);
    shown.push_back(message);
  });
  std::vector<int> order;
  const auto mainThread = std::this_thread::get_id();
  std::thread worker([&] {
    TThread::Queue([&] { order.push_back(1); });
    TThread::Queue(
        [] { throw EFOpenError(u"Cannot open file \"/x\". No such file or directory"); });
    TThread::Queue([&] {
      EXPECT_EQ(std::this_thread::get_id(), mainThread);
      order.push_back(3);
    });
  });
  worker.join();
  ASSERT_TRUE(testsupport::ServeUntil([&] { return order.size() == 2; }));
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  EXPECT_EQ(shown, std::vector<String>{u"Cannot open file \"/x\". No such file or directory."});
  platform::testing::SetMessageDialogHook(nullptr);
}

// A call that waits serving the loop lets the next queued call run, and end, inside it.
TEST(WindowsTest, ACallQueuedBehindAWaitingOneRunsInsideIt) {
  std::vector<std::string> events;
  bool innerDone = false;
  TThread::Queue([&] {
    events.push_back("outer begins");
    WaitServingEvents([&] { return innerDone; });
    events.push_back("outer ends");
  });
  TThread::Queue([&] {
    events.push_back("inner runs");
    innerDone = true;
  });
  ASSERT_TRUE(testsupport::ServeUntil([&] { return events.size() == 3; }));
  EXPECT_EQ(events, (std::vector<std::string>{"outer begins", "inner runs", "outer ends"}));
}
