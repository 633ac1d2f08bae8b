/*
 * Defines the one splash window pointer and binds its three layout controls by name.
 */
#include "app/UnitFormSplash.h"

TFormSplash* FormSplash = nullptr;

void TFormSplash::DeclarePublished(platform::TPublished& published) {
  published.Field("Image", Image);
  published.Field("Rectangle1", Rectangle1);
  published.Field("Label1", Label1);
}
