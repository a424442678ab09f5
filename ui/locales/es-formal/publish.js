i18n.add("es-formal", null, {
  "filemenu.publish": "Publicar en la &web",
  "filemenu.interactive": "Hacer esta app inte&ractiva…",
  "filemenu.unpublish": "De&jar de publicar",
  "published.heading": "Mis apps publicadas",
  "published.none": "Aún no ha publicado nada",
  "published.empty": "Aquí aparecen las apps que publica desde el menú Compartir.",
  "published.browser": "Navegador",
  "published.in_app": "En la app",
  "published.app_gone": "Esta app ya no está en su biblioteca",
  "published.unpublish": "Dejar de publicar",
  "published.unpublished": "La página ya no está publicada.",
});
