// Components, controls and windows built from layout resources.
//
// A window class names its layout resource and publishes what the layout may reach by name: its
// control fields and its handler methods. Loading the layout creates the controls, applies
// their properties, binds each published field to the control of the same name and attaches
// each handler that the layout names. A published field without a control, or a handler name
// without a published method, is an error.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/Layout.h"
#include "platform/String.h"

namespace platform {

class TObject {
 public:
  virtual ~TObject() = default;
};

using TNotifyEvent = std::function<void(TObject* Sender)>;

// An object that may own others: destroying it destroys what it owns, the last made first.
class TComponent : public TObject {
 public:
  explicit TComponent(TComponent* owner);
  ~TComponent() override;
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  TComponent* Owner() const { return owner_; }
  const std::string& Name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }

 protected:
  // Destroys what this component owns, the last made first.
  void DestroyComponents();

 private:
  void RemoveComponent(TComponent* component);

  TComponent* owner_;
  std::vector<TComponent*> components_;
  std::string name_;
};

class TControl;

// What a window class lets its layout reach by name.
class TPublished {
 public:
  template <class T>
  void Field(const std::string& name, T*& field) {
    fields_[name] = [&field](TControl* control) {
      field = dynamic_cast<T*>(control);
      return field != nullptr;
    };
  }
  void Handler(const std::string& name, TNotifyEvent handler) {
    handlers_[name] = std::move(handler);
  }

 private:
  friend class TCustomForm;
  std::map<std::string, std::function<bool(TControl*)>> fields_;
  std::map<std::string, TNotifyEvent> handlers_;
};

enum class TAlignLayout { None, Client, Center };

// A visual element placed in a window by its layout.
class TControl : public TComponent {
 public:
  explicit TControl(TComponent* owner);
  ~TControl() override;

  bool Visible() const { return visible_; }
  void SetVisible(bool visible);

  TAlignLayout Align() const { return align_; }
  float X() const { return x_; }
  float Y() const { return y_; }
  float Width() const { return width_; }
  float Height() const { return height_; }

  // Applies one layout property; false when the control has no such property. Handler
  // properties (names starting "On") are resolved by the loader through `handlers`.
  virtual bool SetProperty(const std::string& name, const TLayoutValue& value);
  virtual bool SetHandler(const std::string& event, TNotifyEvent handler);

  // The back end's native element; created with the control.
  struct Native;
  Native* NativeControl() const { return native_.get(); }

 protected:
  void SetNative(std::unique_ptr<Native> native);

 private:
  std::unique_ptr<Native> native_;
  bool visible_ = true;
  TAlignLayout align_ = TAlignLayout::None;
  float x_ = 0, y_ = 0, width_ = 0, height_ = 0;
};

enum class TFormStyle { Normal = 0, Popup = 1, StayOnTop = 2 };
enum class TFormPosition { Designed, ScreenCenter };
enum class TFmxFormBorderStyle { None, Single, Sizeable };

// A top-level window.
class TCustomForm : public TComponent {
 public:
  explicit TCustomForm(TComponent* owner);
  ~TCustomForm() override;

  // Makes a window of class T: constructs it, loads its layout and runs its creation handler.
  template <class T>
  static T* Create(TComponent* owner) {
    auto form = std::make_unique<T>(owner);
    form->Loaded();
    return form.release();
  }

  // Loads the layout and then runs OnCreate. Called once, right after construction.
  void Loaded();

  // The window's outer size. Setting one leaves the other and the position unchanged.
  int Width() const { return width_; }
  int Height() const { return height_; }
  void SetWidth(int width);
  void SetHeight(int height);
  int ClientWidth() const { return clientWidth_; }
  int ClientHeight() const { return clientHeight_; }

  const String& Caption() const { return caption_; }
  TFormStyle FormStyle() const { return formStyle_; }
  void SetFormStyle(TFormStyle style);
  TFmxFormBorderStyle BorderStyle() const { return borderStyle_; }
  TFormPosition Position() const { return position_; }

  bool Visible() const { return visible_; }
  void SetVisible(bool visible);
  void Show() { SetVisible(true); }
  void Hide() { SetVisible(false); }

  TNotifyEvent OnCreate;

  struct Native;
  Native* NativeForm() const { return native_.get(); }

 protected:
  // The name of the layout resource, such as "tformmain".
  virtual std::string LayoutName() const = 0;
  // The fields and handlers that the layout may reach.
  virtual void DeclarePublished(TPublished& published) = 0;

 private:
  void ApplyFormProperty(const std::string& name, const TLayoutValue& value,
                         const TPublished& published);
  // Back-end side: the native window takes the loaded properties and the controls.
  void ApplyLoadedProperties();
  void AttachToNative(TControl* control);
  void Resize(int width, int height);

  std::unique_ptr<Native> native_;
  std::vector<TControl*> controls_;
  String caption_;
  int width_ = 0, height_ = 0, clientWidth_ = 0, clientHeight_ = 0;
  TFormStyle formStyle_ = TFormStyle::Normal;
  TFmxFormBorderStyle borderStyle_ = TFmxFormBorderStyle::Sizeable;
  TFormPosition position_ = TFormPosition::Designed;
  bool visible_ = false;
  bool shownBefore_ = false;
  std::uint32_t fillColor_ = 0xFFFFFFFF;
};

using TCommonCustomForm = TCustomForm;
using TForm = TCustomForm;

}  // namespace platform
