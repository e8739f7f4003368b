function text = shardChecksum(density)
% SHARDCHECKSUM  The MD5 digest, as 32 hexadecimal digits, of a density
%   structure's field names, classes, sizes and values in stored order: the
%   identity a shard's record keeps of the density saved in its file. The
%   bytes are gathered into one buffer, field by field, so that the digest
%   costs one copy of the structure.
  names = fieldnames(density);
  headers = cell(1, numel(names));
  sizes = zeros(1, numel(names));
  for k = 1:numel(names)
    v = density.(names{k});
    headers{k} = sprintf('%s:%s:%s;', names{k}, class(v), mat2str(size(v)));
    if isnumeric(v) || islogical(v)
      sizes(k) = numel(v) * bytesPer(v);
    end
  end
  total = sum(cellfun(@numel, headers)) + sum(sizes);
  if exist('OCTAVE_VERSION', 'builtin')
    bytes = blanks(total);
  else
    bytes = zeros(1, total, 'uint8');
  end
  at = 0;
  for k = 1:numel(names)
    bytes(at + 1:at + numel(headers{k})) = headers{k};
    at = at + numel(headers{k});
    if sizes(k) > 0
      v = density.(names{k});
      if exist('OCTAVE_VERSION', 'builtin')
        % Straight to characters (uint8 would make the buffer double, and
        % a uint8 copy first costs a third of the digest's time).
        if isnumeric(v)
          bytes(at + 1:at + sizes(k)) = typecast(v(:), 'char');
        else
          bytes(at + 1:at + sizes(k)) = char(typecast(v(:), 'uint8'));
        end
      else
        bytes(at + 1:at + sizes(k)) = typecast(v(:), 'uint8');
      end
      at = at + sizes(k);
    end
  end
  if exist('OCTAVE_VERSION', 'builtin')
    text = hash('md5', bytes);
  else
    md = java.security.MessageDigest.getInstance('MD5');
    md.update(typecast(uint8(bytes), 'int8'));
    digest = typecast(md.digest(), 'uint8');
    text = lower(reshape(dec2hex(digest, 2)', 1, []));
  end
end

function n = bytesPer(v)
  if islogical(v)
    n = 1;
  else
    n = numel(typecast(cast(0, class(v)), 'uint8'));
  end
end
