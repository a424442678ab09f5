i18n.add("en", null, {
  "settings.language.auto": "Automatic",
});
