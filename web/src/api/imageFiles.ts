// Which files the page takes for images: the image chooser's filter, and the
// test of a dropped or chosen path before an image search starts.
export const imageExtensions = ['png', 'jpg', 'jpeg', 'webp', 'gif', 'bmp', 'tif', 'tiff', 'heic', 'heif'];

export function hasImageExtension(path: string): boolean {
  const dot = path.lastIndexOf('.');
  if (dot < 0) return false;
  return imageExtensions.includes(path.slice(dot + 1).toLowerCase());
}
