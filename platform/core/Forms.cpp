// The toolkit-independent half of components, controls and windows: ownership, and building a
// window from its layout resource.
#include "platform/Forms.h"

#include <algorithm>

#include "platform/Controls.h"
#include "platform/Exceptions.h"
#include "platform/WebBrowser.h"

namespace platform {

// ---- TComponent ---------------------------------------------------------------------------

TComponent::TComponent(TComponent* owner) : owner_(owner) {
  // Registers with the owner at once, so the owner's destructor deletes this component too.
  if (owner_) owner_->components_.push_back(this);
}

// Owned components go first; then this one leaves its owner's list, so the owner never deletes it
// a second time.
TComponent::~TComponent() {
  DestroyComponents();
  if (owner_) owner_->RemoveComponent(this);
}

void TComponent::DestroyComponents() {
  // Deletes from the last added to the first; each delete shrinks the list through
  // RemoveComponent, which is what ends the loop.
  while (!components_.empty()) {
    delete components_.back();  // its destructor removes it from components_
  }
}

// Erases the first match only; a component not in the list is ignored.
void TComponent::RemoveComponent(TComponent* component) {
  const auto it = std::find(components_.begin(), components_.end(), component);
  if (it != components_.end()) components_.erase(it);
}

// ---- TControl -----------------------------------------------------------------------------

bool TControl::SetProperty(const std::string& name, const TLayoutValue& value) {
  // Answers true for a handled name and false for an unknown one, so the loader can raise with the
  // class's name; a known name with a bad value raises here.
  if (name == "Align") {
    const std::string& align = value.AsName(name);
    if (align == "Client") {
      align_ = TAlignLayout::Client;
    } else if (align == "Center") {
      align_ = TAlignLayout::Center;
    } else if (align == "None") {
      align_ = TAlignLayout::None;
    } else {
      throw EComponentError(FromUtf8("Unknown alignment " + align));
    }
  } else if (name == "Position.X") {
    x_ = static_cast<float>(value.AsNumber(name));
  } else if (name == "Position.Y") {
    y_ = static_cast<float>(value.AsNumber(name));
  } else if (name == "Size.Width") {
    width_ = static_cast<float>(value.AsNumber(name));
  } else if (name == "Size.Height") {
    height_ = static_cast<float>(value.AsNumber(name));
  } else if (name == "Visible") {
    visible_ = value.AsBool(name);
  } else if (name == "Size.PlatformDefault" || name == "TabOrder") {
    // Explicit sizes are the only kind here, and nothing takes focus by tab order.
  } else {
    return false;
  }
  return true;
}

// Controls without their own override take no events, so the loader reports an On property on them
// as an event not found.
bool TControl::SetHandler(const std::string&, TNotifyEvent) { return false; }

// ---- TCustomForm: loading the layout ------------------------------------------------------

namespace {

// Only these four class names can appear in a layout; any other raises EComponentError.
TControl* CreateControl(const std::string& className, TComponent* owner) {
  if (className == "TRectangle") return new TRectangle(owner);
  if (className == "TImage") return new TImage(owner);
  if (className == "TLabel") return new TLabel(owner);
  if (className == "TWebBrowser") return new TWebBrowser(owner);
  throw EComponentError(FromUtf8("Class " + className + " not found"));
}

// A handler named by the layout must be among the window's published ones; a missing name raises
// rather than leaving the event unset.
const TNotifyEvent& FindHandler(const std::map<std::string, TNotifyEvent>& handlers,
                                const std::string& name) {
  const auto it = handlers.find(name);
  if (it == handlers.end()) {
    throw EComponentError(FromUtf8("Handler " + name + " named by the layout is not published"));
  }
  return it->second;
}

// A property is a handler when its name is longer than "On" and starts with it, as OnCreate or
// OnDidFinishLoad do.
bool IsHandlerProperty(const std::string& name) {
  return name.size() > 2 && name[0] == 'O' && name[1] == 'n';
}

}  // namespace

// Builds the window from "layouts/" plus its layout name: published fields and handlers are
// declared first so that properties can refer to them, form properties apply before any control
// exists, each child is created, configured in layout order, attached and bound to its field, and
// OnCreate runs last, when every field is bound. Any mismatch raises EComponentError.
void TCustomForm::Loaded() {
  TPublished published;
  DeclarePublished(published);
  const std::string layoutName = LayoutName();
  const TLayoutObject layout = ParseLayout(LoadResource("layouts/" + layoutName));
  SetName(layout.name);

  for (const auto& [name, value] : layout.properties) ApplyFormProperty(name, value, published);
  ApplyLoadedProperties();

  // Names of the published fields that a child has filled, checked after the loop so that a field
  // with no control in the layout is an error.
  std::map<std::string, bool> bound;
  for (const TLayoutObject& child : layout.children) {
    TControl* control = CreateControl(child.className, this);
    control->SetName(child.name);
    for (const auto& [name, value] : child.properties) {
      if (IsHandlerProperty(name)) {
        if (!control->SetHandler(name, FindHandler(published.handlers_, value.AsName(name)))) {
          throw EComponentError(FromUtf8("Event " + name + " not found in " + child.className));
        }
      } else if (!control->SetProperty(name, value)) {
        throw EComponentError(FromUtf8("Property " + name + " not found in " + child.className));
      }
    }
    // The control is recorded and attached only after all its properties have been applied without
    // error.
    controls_.push_back(control);
    AttachToNative(control);
    const auto field = published.fields_.find(child.name);
    if (field != published.fields_.end()) {
      // The binder answers false when the field cannot take this control.
      if (!field->second(control)) {
        throw EComponentError(FromUtf8("Field " + child.name + " does not fit a " +
                                       child.className + " in layout " + layoutName));
      }
      bound[child.name] = true;
    }
  }
  for (const auto& [name, bind] : published.fields_) {
    if (!bound.count(name)) {
      throw EComponentError(FromUtf8("Control " + name + " not found in layout " + layoutName));
    }
  }

  if (OnCreate) OnCreate(this);
}

void TCustomForm::ApplyFormProperty(const std::string& name, const TLayoutValue& value,
                                    const TPublished& published) {
  if (name == "Caption") {
    caption_ = value.AsText(name);
  } else if (name == "ClientWidth") {
    // The client size also becomes the control's size.
    clientWidth_ = width_ = value.AsInt(name);
  } else if (name == "ClientHeight") {
    clientHeight_ = height_ = value.AsInt(name);
  } else if (name == "Position") {
    const std::string& position = value.AsName(name);
    // Any position other than ScreenCenter counts as Designed, without an error.
    position_ = position == "ScreenCenter" ? TFormPosition::ScreenCenter : TFormPosition::Designed;
  } else if (name == "BorderStyle") {
    const std::string& style = value.AsName(name);
    // Unknown style names fall back to Sizeable rather than raising.
    borderStyle_ = style == "None"     ? TFmxFormBorderStyle::None
                   : style == "Single" ? TFmxFormBorderStyle::Single
                                       : TFmxFormBorderStyle::Sizeable;
  } else if (name == "FormStyle") {
    // Only StayOnTop is told apart; every other name means Normal.
    formStyle_ = value.AsName(name) == "StayOnTop" ? TFormStyle::StayOnTop : TFormStyle::Normal;
  } else if (name == "Fill.Color") {
    fillColor_ = ColorByName(value.AsName(name));
  } else if (name == "OnCreate") {
    OnCreate = FindHandler(published.handlers_, value.AsName(name));
  } else if (name == "Left" || name == "Top" || name == "BorderIcons" || name == "Fill.Kind" ||
             name.rfind("FormFactor.", 0) == 0 || name == "DesignerMasterStyle") {
    // Replaced by the centring, or settings of the designer: read and not used.
  } else {
    // Unlike the ignored names above, any property the window does not know stops the load.
    throw EComponentError(FromUtf8("Property " + name + " not found in the window"));
  }
}

}  // namespace platform
