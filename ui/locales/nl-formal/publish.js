i18n.add("nl-formal", null, {
  "filemenu.publish": "Publiceren op het &web",
  "filemenu.interactive": "Deze app inte&ractief maken…",
  "filemenu.unpublish": "Publicatie &intrekken",
  "published.heading": "Mijn gepubliceerde apps",
  "published.none": "Nog niets gepubliceerd",
  "published.empty": "Apps die u via het menu Delen publiceert, verschijnen hier.",
  "published.browser": "Browser",
  "published.in_app": "In app",
  "published.app_gone": "Deze app staat niet meer in uw bibliotheek",
  "published.unpublish": "Publicatie intrekken",
  "published.unpublished": "De pagina is niet meer gepubliceerd.",
});
