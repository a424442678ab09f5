i18n.add("de", null, {
  "filemenu.publish": "Im &Web veröffentlichen",
  "filemenu.interactive": "Diese App &interaktiv machen…",
  "filemenu.unpublish": "Veröffentlichung &aufheben",
  "published.heading": "Meine veröffentlichten Apps",
  "published.none": "Noch nichts veröffentlicht",
  "published.empty": "Apps, die du über das Menü „Teilen“ veröffentlichst, erscheinen hier.",
  "published.browser": "Browser",
  "published.in_app": "In der App",
  "published.app_gone": "Diese App ist nicht mehr in deiner Bibliothek",
  "published.unpublish": "Veröffentlichung aufheben",
  "published.unpublished": "Die Seite ist nicht mehr veröffentlicht.",
});
